# Embedded front-end: the workbench page, the browser conversion script, the
# icon and the legal pages are kept here as ordinary files and turned into
# byte arrays when the program is built. Nothing is read from disk at run time.

set(TEVLO_ASSETS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Logical name, then the source file. Pages are put together from their
# markup, style sheets and scripts (see embed.cmake).
set(TEVLO_ASSET_LIST
  "index.html=page/index.html"
  "zero-upload.js=zero-upload.js"
  "favicon.ico=favicon.svg"
  "legal/terms=legal/terms.html"
  "legal/privacy=legal/privacy.html"
  "legal/support=legal/support.html")

file(GLOB_RECURSE tevlo_asset_deps CONFIGURE_DEPENDS
  ${TEVLO_ASSETS_DIR}/*.html ${TEVLO_ASSETS_DIR}/*.css ${TEVLO_ASSETS_DIR}/*.js ${TEVLO_ASSETS_DIR}/*.svg)
list(APPEND tevlo_asset_deps ${TEVLO_ASSETS_DIR}/embed.cmake)

set(tevlo_assets_generated ${CMAKE_BINARY_DIR}/generated/tevlo_assets_data.cpp)
string(REPLACE ";" "|" tevlo_asset_list_arg "${TEVLO_ASSET_LIST}")
add_custom_command(
  OUTPUT ${tevlo_assets_generated}
  COMMAND ${CMAKE_COMMAND}
    -DASSETS_DIR=${TEVLO_ASSETS_DIR}
    -DASSET_LIST=${tevlo_asset_list_arg}
    -DOUT_CPP=${tevlo_assets_generated}
    -DOUT_DIR=${CMAKE_BINARY_DIR}/generated
    -P ${TEVLO_ASSETS_DIR}/embed.cmake
  DEPENDS ${tevlo_asset_deps}
  COMMENT "Embedding the workbench page, scripts, icon and legal pages"
  VERBATIM)

add_library(tevlo_assets STATIC ${TEVLO_ASSETS_DIR}/assets.cpp ${tevlo_assets_generated})
target_include_directories(tevlo_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
