// PNG pictures without a compression library: 8-bit RGB, the image data in stored deflate blocks.
#pragma once

#include <cstdint>
#include <string>

// Writes rgb (height rows of width pixels, 3 bytes each, top row first, rows packed) as a PNG file at
// path, as one step (zq6os::ReplaceFile): true when the whole file is there; a failure (a full disk)
// leaves what was at path and sets errno. False without touching any file when a size is 0, rgb is null or
// the picture is too large for one PNG image-data chunk (2^31 - 1 bytes), and when no memory can be mapped
// for the file (errno set). That memory is the system's again when this returns.
bool Zq6WritePngRgb(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb);
