// File I/O of the library: a FileProvider does the system work, File forwards to it and keeps the position
// and the size. StandardFileProvider is the file system's; CustomFileProvider runs a caller's
// MP4FileProvider table.
#pragma once

#include <mp4v2/mp4v2.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace mp4v2
{
namespace platform
{
namespace io
{

// Every operation answers true on failure, as mp4v2's providers do.
class FileProvider
{
  public:
    enum Mode { MODE_UNDEFINED, MODE_READ, MODE_MODIFY, MODE_CREATE };
    typedef int64_t Size;

    virtual ~FileProvider() {}
    virtual bool open(std::string name, Mode mode) = 0;
    virtual bool seek(Size pos) = 0;
    virtual bool read(void *buffer, Size size, Size &nin, Size maxChunkSize) = 0;
    virtual bool write(const void *buffer, Size size, Size &nout, Size maxChunkSize) = 0;
    virtual bool close() = 0;
};

// Create mode replaces the file: the old one is deleted first, so that a hard link to it keeps its content.
class StandardFileProvider : public FileProvider
{
  public:
    bool open(std::string name, Mode mode) override;
    bool seek(Size pos) override;
    bool read(void *buffer, Size size, Size &nin, Size maxChunkSize) override;
    bool write(const void *buffer, Size size, Size &nout, Size maxChunkSize) override;
    bool close() override;

  private:
    std::fstream _fstream;
};

class CustomFileProvider : public FileProvider
{
  public:
    explicit CustomFileProvider(const MP4FileProvider &provider);
    bool open(std::string name, Mode mode) override;
    bool seek(Size pos) override;
    bool read(void *buffer, Size size, Size &nin, Size maxChunkSize) override;
    bool write(const void *buffer, Size size, Size &nout, Size maxChunkSize) override;
    bool close() override;

  private:
    MP4FileProvider _call;
    void *_handle = nullptr;
};

class File
{
  public:
    typedef FileProvider::Size Size;
    typedef FileProvider::Mode Mode;
    static const Size SIZE_UNKNOWN = INT64_MAX;

    // The provider is owned by the File; null takes a StandardFileProvider.
    File(std::string name, FileProvider::Mode mode, FileProvider *provider = nullptr);
    ~File();

    bool open();
    bool seek(Size pos);
    bool read(void *buffer, Size size, Size &nin, Size maxChunkSize = 0);
    bool write(const void *buffer, Size size, Size &nout, Size maxChunkSize = 0);
    bool close();

    const std::string name;
    const FileProvider::Mode mode;
    bool isOpen() const { return _isOpen; }
    // The size of a file opened for reading (SIZE_UNKNOWN when the name is no file of the file system,
    // as for a caller's own provider), then the largest position written.
    Size size() const { return _size; }
    Size position() const { return _position; }

  private:
    FileProvider *_provider;
    bool _isOpen = false;
    Size _size = 0;
    Size _position = 0;
};

} // namespace io
} // namespace platform
} // namespace mp4v2
