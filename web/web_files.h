// The page's files, built into the program from the files of web/page/ at
// build time (web_files.cpp is generated).
#pragma once

#include <cstddef>

struct WebFile {
  const char* path;  // as requested: "/", "/app.js"
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

// The file served at path, or nullptr.
const WebFile* FindWebFile(const char* path, size_t length);
