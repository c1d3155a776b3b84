/*
 * Implements the file layer declared alongside it. StandardFileProvider maps each mode onto a
 * binary std::fstream. CustomFileProvider forwards each call, with its handle, to the caller's
 * MP4FileProvider function table. File sits in front of either provider and records whether it is
 * open, its position and its size. open must succeed before seek, read or write reach the
 * provider, and destroying a File closes it before its provider is deleted.
 */
#include "mp4_io.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace mp4v2
{
namespace platform
{
namespace io
{

bool StandardFileProvider::open(std::string name, Mode mode)
{
    // Binary mode is set for every mode, so no newline translation ever alters the media bytes.
    std::ios::openmode om = std::ios::binary;
    switch (mode) {
    case MODE_READ:
        om |= std::ios::in;
        break;
    case MODE_MODIFY:
        om |= std::ios::in | std::ios::out;
        break;
    case MODE_CREATE:
        ::printf("=========> delete file \n");
        ::unlink(name.c_str());
        // in|out alone fails on a file that does not exist, and the old file was just unlinked;
        // adding trunc makes the stream create a new one.
        om |= std::ios::in | std::ios::out | std::ios::trunc;
        break;
    default:
        // MODE_UNDEFINED and any other value count as a failure, and the stream is not touched.
        return true;
    }
    _fstream.open(name.c_str(), om);
    // fail() is true when the open did not succeed, which fits the true-on-failure convention.
    return _fstream.fail();
}

bool StandardFileProvider::seek(Size pos)
{
    // This clears the eof and fail flags left by an earlier short read. A stream in a failed state
    // ignores the seeks below.
    _fstream.clear();
    // Both the get and the put position are moved, so the next read or write starts at pos.
    _fstream.seekg(pos, std::ios::beg);
    _fstream.seekp(pos, std::ios::beg);
    return _fstream.fail();
}

bool StandardFileProvider::read(void *buffer, Size size, Size &nin, Size)
{
    _fstream.read(static_cast<char *>(buffer), size);
    // gcount gives the bytes actually read, so nin is set even when the read stops short at the
    // end of the file.
    nin = _fstream.gcount();
    if (_fstream.fail()) {
        // A short read sets failbit. It is reported as a failure, and the flags are cleared so the
        // stream can take the next seek.
        _fstream.clear();
        return true;
    }
    return false;
}

bool StandardFileProvider::write(const void *buffer, Size size, Size &nout, Size)
{
    _fstream.write(static_cast<const char *>(buffer), size);
    if (_fstream.fail()) return true;
    // nout is set only on success; File::write has already set it to 0 before calling.
    nout = size;
    return false;
}

bool StandardFileProvider::close()
{
    _fstream.close();
    return _fstream.fail();
}

CustomFileProvider::CustomFileProvider(const MP4FileProvider &provider) : _call(provider) {}

bool CustomFileProvider::open(std::string name, Mode mode)
{
    MP4FileMode fm;
    switch (mode) {
    case MODE_READ:
        fm = FILEMODE_READ;
        break;
    case MODE_MODIFY:
        fm = FILEMODE_MODIFY;
        break;
    case MODE_CREATE:
        fm = FILEMODE_CREATE;
        break;
    default:
        fm = FILEMODE_UNDEFINED;
        break;
    }
    // A table without an open function counts as a failure. The other methods below fail the same
    // way when their function pointer is null.
    if (!_call.open) return true;
    _handle = _call.open(name.c_str(), fm);
    // A null handle from the caller's open means failure.
    return _handle == nullptr;
}

bool CustomFileProvider::seek(Size pos)
{
    // The caller's functions return nonzero on failure, which maps straight onto true.
    return !_call.seek || _call.seek(_handle, pos) != 0;
}

bool CustomFileProvider::read(void *buffer, Size size, Size &nin, Size maxChunkSize)
{
    return !_call.read || _call.read(_handle, buffer, size, &nin, maxChunkSize) != 0;
}

bool CustomFileProvider::write(const void *buffer, Size size, Size &nout, Size maxChunkSize)
{
    return !_call.write || _call.write(_handle, buffer, size, &nout, maxChunkSize) != 0;
}

bool CustomFileProvider::close()
{
    return !_call.close || _call.close(_handle) != 0;
}

File::File(std::string name, FileProvider::Mode mode, FileProvider *provider)
    : name(name), mode(mode), _provider(provider ? provider : new StandardFileProvider())
{
}

File::~File()
{
    // close runs first, while the provider still exists. It does nothing if the File is already
    // closed.
    close();
    delete _provider;
}

bool File::open()
{
    // Opening twice fails the same way a provider failure does. The state below is reset only
    // after a successful open.
    if (_isOpen || _provider->open(name, mode)) return true;
    _isOpen = true;
    _position = 0;
    _size = 0;
    // In create mode the file starts empty, so the size stays 0. Otherwise the size comes from
    // stat on the name.
    if (mode != FileProvider::MODE_CREATE) {
        struct stat st;
        _size = ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Size(st.st_size) : SIZE_UNKNOWN;
    }
    return false;
}

bool File::seek(Size pos)
{
    // Negative positions are refused before they reach the provider. The recorded position changes
    // only when the provider's seek succeeds.
    if (!_isOpen || pos < 0 || _provider->seek(pos)) return true;
    _position = pos;
    return false;
}

bool File::read(void *buffer, Size size, Size &nin, Size maxChunkSize)
{
    nin = 0;
    if (!_isOpen) return true;
    // A zero-size read succeeds without calling the provider, and nin stays 0.
    if (size == 0) return false;
    if (_provider->read(buffer, size, nin, maxChunkSize)) return true;
    // The position advances by the bytes actually read, which can be fewer than size.
    _position += nin;
    return false;
}

bool File::write(const void *buffer, Size size, Size &nout, Size maxChunkSize)
{
    nout = 0;
    if (!_isOpen) return true;
    if (size == 0) return false;
    if (_provider->write(buffer, size, nout, maxChunkSize)) return true;
    _position += nout;
    // The size follows the furthest byte written. For example, writing 10 bytes at position 95 of
    // a 100-byte file gives position 105 and size 105.
    if (_position > _size) _size = _position;
    return false;
}

bool File::close()
{
    // Closing a File that is not open succeeds and does nothing, so the destructor's close after
    // an explicit close has no effect.
    if (!_isOpen) return false;
    _isOpen = false;
    return _provider->close();
}

} // namespace io
} // namespace platform
} // namespace mp4v2
