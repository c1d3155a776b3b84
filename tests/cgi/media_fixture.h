// A root folder with media folders and decoys for the media program's tests.
//
//   mnt/DCIM/101TAVO_IMG: IMG_0001.jpg .. IMG_0004.jpg, .hidden.jpg, a folder "sub", a symbolic link
//                         "link.jpg" to the decoy secret/IMG_0009.jpg
//   mnt/DCIM/100TAVO_VID: Rec_0001.mp4, Rec_0002.mp4
//   mnt/DCIM/evil:        a symbolic link to the folder secret
//   decoys outside the media folders: mnt/decoy.jpg, mnt/DCIM/decoy.jpg, secret/IMG_0009.jpg and the
//                         folders mnt/DCIM/.private and mnt/DCIM/other with a file each
#pragma once

#include <map>
#include <string>

struct media_fixture {
    std::string root;
    std::map<std::string, std::string> files; // path under root -> content, as written
};

// Builds the tree in a fresh temporary root folder; file contents are distinct texts of the given size.
media_fixture media_fixture_make(const char *tag, size_t file_size);

// Every entry under root (symbolic links not followed): path -> content, "<dir>" or "-> target".
std::map<std::string, std::string> media_tree(const std::string &root);

std::string read_all(const std::string &path);

struct cJSON;
// The JSON without white space, for searching an answer.
std::string json_compact(const cJSON *json);
