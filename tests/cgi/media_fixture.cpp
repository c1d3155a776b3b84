/*
 * Builds and inspects the media test tree: media_fixture_make writes every listed file under a
 * fresh temporary root, records its content, then adds an empty folder and two symbolic links into
 * secret. media_tree snapshots the whole tree, so a test can compare it before and after a
 * request. read_all and json_compact turn a file or a cJSON value into a string.
 */
#include "media_fixture.h"

#include "../e2e/process.h"

#include <cjson/cJSON.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

media_fixture media_fixture_make(const char *tag, size_t file_size)
{
    media_fixture f;
    f.root = make_temp_dir(tag);
    const char *names[] = {"mnt/DCIM/101TAVO_IMG/IMG_0003.jpg",
                           "mnt/DCIM/101TAVO_IMG/IMG_0001.jpg",
                           "mnt/DCIM/101TAVO_IMG/IMG_0004.jpg",
                           "mnt/DCIM/101TAVO_IMG/IMG_0002.jpg",
                           "mnt/DCIM/101TAVO_IMG/.hidden.jpg",
                           "mnt/DCIM/100TAVO_VID/Rec_0001.mp4",
                           "mnt/DCIM/100TAVO_VID/Rec_0002.mp4",
                           "mnt/decoy.jpg",
                           "mnt/DCIM/decoy.jpg",
                           "mnt/DCIM/.private/IMG_0010.jpg",
                           "mnt/DCIM/other/IMG_0011.jpg",
                           "secret/IMG_0009.jpg"};
    for (const char *name : names) {
        std::string content;
        // Repeats "name:offset" lines, so each file's content differs from every other file's and
        // contains its own path.
        while (content.size() < file_size)
            content += std::string(name) + ":" + std::to_string(content.size()) + "\n";
        // Trims the last repetition so the content is exactly file_size bytes; a file_size of 0
        // gives an empty file.
        content.resize(file_size);
        write_file(f.root + "/" + name, content);
        f.files[name] = content;
    }
    fs::create_directory(f.root + "/mnt/DCIM/101TAVO_IMG/sub");
    // The target is relative to the link's folder: three levels up reach root, then secret.
    fs::create_symlink("../../../secret/IMG_0009.jpg", f.root + "/mnt/DCIM/101TAVO_IMG/link.jpg");
    fs::create_directory_symlink("../../secret", f.root + "/mnt/DCIM/evil");
    return f;
}

std::map<std::string, std::string> media_tree(const std::string &root)
{
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        // Drops root and its separator, so keys match those of f.files, for example
        // "mnt/DCIM/decoy.jpg".
        std::string path = e.path().string().substr(root.size() + 1);
        // Tested before is_directory, which follows links, so evil is recorded as its target text
        // rather than as "<dir>".
        if (e.is_symlink())
            tree[path] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            tree[path] = "<dir>";
        else
            tree[path] = read_all(e.path().string());
    }
    return tree;
}

std::string json_compact(const cJSON *json)
{
    char *text = cJSON_PrintUnformatted(json);
    // A null print result becomes an empty string rather than being used to build s.
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}
