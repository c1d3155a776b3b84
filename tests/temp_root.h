// A temporary root folder for a test program: linking temp_root.cpp sets CAMERA_ROOT to a fresh folder
// (with customer/store_data) before any test runs, and removes it at the end. root_dir() caches the root
// on first use, so every test of the program shares it.
#pragma once

#include <string>

// The root folder.
const std::string &temp_root(void);
// path under the root folder ("/customer/x" -> "<root>/customer/x").
std::string temp_path(const std::string &path);
// Writes text to the fixed path (under the root folder).
void temp_write(const std::string &path, const std::string &text);
// The content of the fixed path; "<missing>" when it cannot be read.
std::string temp_read(const std::string &path);
