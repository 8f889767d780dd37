# Build-time step: writes one C++ source holding every embedded file as a
# byte array, plus a table of logical names. Run with cmake -P.
#   ASSETS_DIR  folder of the source files
#   ASSET_LIST  "name=file|name=file|..."
#   OUT_CPP     the C++ file to write
#   OUT_DIR     folder for the assembled workbench page (kept for inspection)

# The workbench page is edited as three files; the style sheet and the
# script are inlined where the markup links them, so the page is served as
# one self-contained document.
function(assemble_page src dst)
  get_filename_component(dir ${src} DIRECTORY)
  file(READ ${src} html)
  file(READ ${dir}/workbench.css css)
  file(READ ${dir}/workbench.js js)
  set(link "<link rel=\"stylesheet\" href=\"workbench.css\">")
  set(script "<script src=\"workbench.js\"></script>")
  string(FIND "${html}" "${link}" at_css)
  string(FIND "${html}" "${script}" at_js)
  if(at_css EQUAL -1 OR at_js EQUAL -1)
    message(FATAL_ERROR "${src}: the style sheet link or the script element is missing")
  endif()
  string(REPLACE "${link}" "<style>\n${css}</style>" html "${html}")
  string(REPLACE "${script}" "<script>\n${js}</script>" html "${html}")
  file(WRITE ${dst} "${html}")
endfunction()

string(REPLACE "|" ";" items "${ASSET_LIST}")
file(MAKE_DIRECTORY ${OUT_DIR})
set(body "")
set(table "")
set(i 0)
foreach(item IN LISTS items)
  string(REPLACE "=" ";" pair "${item}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  set(path ${ASSETS_DIR}/${file})
  if(name STREQUAL "index.html")
    assemble_page(${path} ${OUT_DIR}/index.html)
    set(path ${OUT_DIR}/index.html)
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the initialiser into lines of 32 bytes.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "alignas(16) const unsigned char data_${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", data_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(out "// Generated at build time from src/server/assets; do not edit.\n")
string(APPEND out "#include <cstddef>\n\nnamespace tevlo::server::assets::detail {\n\n")
string(APPEND out "struct EmbeddedFile {\n    const char* name;\n    const unsigned char* data;\n    std::size_t size;\n};\n\n")
string(APPEND out "namespace {\n${body}}  // namespace\n\n")
string(APPEND out "extern const EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND out "extern const std::size_t kEmbeddedFileCount = ${i};\n\n}  // namespace tevlo::server::assets::detail\n")

# Leave the file untouched when nothing changed, so nothing is recompiled.
if(EXISTS ${OUT_CPP})
  file(READ ${OUT_CPP} old)
  if(old STREQUAL out)
    file(TOUCH_NOCREATE ${OUT_CPP})
    return()
  endif()
endif()
file(WRITE ${OUT_CPP} "${out}")
