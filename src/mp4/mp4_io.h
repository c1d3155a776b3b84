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

    // The real-time write modes: a provider that keeps the written bytes in memory hands them over block by
    // block. Providers without a mode answer neutrally (mode 0, nothing taken, positions 0).
    virtual void setRealtimeMode(int) {}
    virtual int getRealtimeMode() { return 0; }
    // Hands the bytes written since the last call over and starts a new block; false when it did so (or
    // reset the block), true otherwise. Callers test the out-parameters.
    virtual bool takeBuffer(uint8_t **, uint64_t *) { return true; }
    // Bytes held in the current block.
    virtual uint64_t getBufferPosition() { return 0; }
    // Stream offset of the end of the current block.
    virtual uint64_t getStreamPosition() { return 0; }
    // Remembers the stream offset 8 bytes before the end of the current block.
    virtual void markTail() {}
    virtual uint64_t getTailMark() { return 0; }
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
    void setRealtimeMode(int mode) { _provider->setRealtimeMode(mode); }
    int getRealtimeMode() { return _provider->getRealtimeMode(); }
    bool takeBuffer(uint8_t **pData, uint64_t *pSize) { return _provider->takeBuffer(pData, pSize); }
    uint64_t getBufferPosition() { return _provider->getBufferPosition(); }
    uint64_t getStreamPosition() { return _provider->getStreamPosition(); }
    void markTail() { _provider->markTail(); }
    uint64_t getTailMark() { return _provider->getTailMark(); }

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
