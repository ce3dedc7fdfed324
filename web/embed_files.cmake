# Writes OUTPUT, a C++ file holding the page's files of DIR and the files
# made at build time (GENERATED, a list of paths) as byte arrays, and
# FindWebFile over them. Run at build time (cmake -P), again whenever a file
# of the page changes.
set(files)
foreach(name index.html app.js style.css)
  list(APPEND files ${DIR}/${name})
endforeach()
list(APPEND files ${GENERATED})
set(out "// Generated from web/page/ by web/embed_files.cmake: do not edit.\n")
string(APPEND out "#include <cstring>\n\n#include \"web/web_files.h\"\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(entry IN LISTS files)
  get_filename_component(name ${entry} NAME)
  if(name MATCHES "[.]html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "[.]js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "text/css; charset=utf-8")
  endif()
  file(READ ${entry} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char kFile${i}[] = {${bytes}0};\n")
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  string(APPEND table "    {\"${path}\", \"${type}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND out "const WebFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND out "const WebFile* FindWebFile(const char* path, size_t length) {\n"
  "  for (const WebFile& file : kFiles)\n"
  "    if (std::strlen(file.path) == length && std::memcmp(file.path, path, length) == 0)\n"
  "      return &file;\n"
  "  return nullptr;\n}\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
