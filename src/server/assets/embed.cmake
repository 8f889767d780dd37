# Build-time step: writes one C++ source holding every embedded file as a
# byte array, plus a table of logical names. Run with cmake -P.
#   ASSETS_DIR  folder of the source files
#   ASSET_LIST  "name=file|name=file|..."
#   OUT_CPP     the C++ file to write
#   OUT_DIR     folder for the assembled pages (kept for inspection)

# Pages are edited as markup with their style sheets and scripts beside them;
# every relative style sheet link and script element is replaced by the
# file's text, so each page is served as one self-contained document.
# Replaces each match of `tag_re` in the text held by `var` (the first group
# names a file in `dir`) by that file's text between `open` and `close`.
function(inline_refs var dir tag_re open close)
  set(html "${${var}}")
  string(REGEX MATCHALL "${tag_re}" tags "${html}")
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE "^${tag_re}$" "\\1" name "${tag}")
    file(READ ${dir}/${name} text)
    string(REPLACE "${tag}" "${open}${text}${close}" html "${html}")
  endforeach()
  set(${var} "${html}" PARENT_SCOPE)
endfunction()

function(inline_page src dst)
  get_filename_component(dir ${src} DIRECTORY)
  file(READ ${src} html)
  inline_refs(html ${dir} "<link rel=\"stylesheet\" href=\"([a-z-]+\\.css)\">" "<style>\n" "</style>")
  inline_refs(html ${dir} "<script src=\"([a-z-]+\\.js)\"></script>" "<script>\n" "</script>")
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
  if(file MATCHES "\\.html$")
    string(REPLACE "/" "_" flat "${file}")
    inline_page(${path} ${OUT_DIR}/${flat})
    set(path ${OUT_DIR}/${flat})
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
