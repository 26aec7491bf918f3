/*
 * Implements the Windows image helpers on WIC and Win32. decode_image and encode_png each obtain a
 * WIC factory, move bytes through an in-memory stream, and turn any failing HRESULT into text
 * through system_text. decode_image checks the decoded size before allocating pixels, and
 * encode_png checks size and buffer length before touching WIC. write_new_file creates its file
 * exclusively and deletes it again if writing or closing fails.
 */
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include "image.hpp"

namespace qv::chain {

using Microsoft::WRL::ComPtr;

// Trims trailing newlines, spaces and full stops from the system message, then appends the code as
// "0x" and eight hex digits. With no message it returns "error " and that code alone.
std::string system_text(long hr) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) return fmt::format("error {:#010x}", static_cast<std::uint32_t>(hr));
    return fmt::format("{} ({:#010x})", s, static_cast<std::uint32_t>(hr));
}

namespace {

std::expected<ComPtr<IWICImagingFactory>, std::string> wic_factory() {
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IWICImagingFactory> f;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&f));
    if (FAILED(hr)) return std::unexpected(fmt::format("WIC: {}", system_text(hr)));
    return f;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
    auto factory = wic_factory();
    if (!factory) return std::unexpected(factory.error());
    ComPtr<IWICStream> stream;
    HRESULT hr = (*factory)->CreateStream(&stream);
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    ComPtr<IWICBitmapDecoder> decoder;
    // With no vendor given, WIC picks the decoder from the data itself; an unknown format fails
    // here with the "decode:" prefix.
    hr = (*factory)->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
    if (FAILED(hr)) return std::unexpected(fmt::format("decode: {}", system_text(hr)));
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    // Only frame 0 is read; later frames of multi-frame files are ignored.
    hr = decoder->GetFrame(0, &frame);
    if (SUCCEEDED(hr)) hr = (*factory)->CreateFormatConverter(&converter);
    if (SUCCEEDED(hr))
        hr = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    UINT w = 0, h = 0;
    hr = converter->GetSize(&w, &h);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    // Checked before the vector is made, so an oversized image allocates nothing. After the check,
    // w*4 and w*h*4 fit their types.
    if (auto ok = check_image_size(w, h, max_bytes); !ok) return std::unexpected(ok.error());
    DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    // A stride of w*4 packs the rows with no padding, top to bottom.
    hr = converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.pixels.size()), img.pixels.data());
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    return img;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba) {
    // No byte budget here, only the side range.
    if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
    // Extra bytes past width*height*4 are allowed and ignored.
    if (rgba.size() < std::size_t(width) * height * 4) return std::unexpected(std::string("too few pixels"));
    auto factory = wic_factory();
    if (!factory) return std::unexpected(factory.error());
    ComPtr<IStream> stream;
    // A growable memory stream; TRUE frees its memory when the stream is released.
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ComPtr<IWICBitmapEncoder> encoder;
    if (SUCCEEDED(hr)) hr = (*factory)->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    ComPtr<IWICBitmapFrameEncode> frame;
    hr = encoder->CreateNewFrame(&frame, nullptr);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    if (!frame) return std::unexpected(std::string("no frame"));
    // SetPixelFormat may replace this with the nearest format the PNG encoder supports; the branch
    // below checks which one it chose.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
    hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(width, height);
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    // A row is at most 16384*4 = 65536 bytes and the whole image at most 2^30 after the size
    // check, so UINT holds both.
    const UINT stride = width * 4, size = stride * height;
    BYTE* data = const_cast<BYTE*>(rgba.data());
    // If the format was kept, the caller's rows go straight in. Otherwise they are wrapped as an
    // RGBA bitmap and converted to the format the encoder accepted.
    if (IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA)) {
        hr = frame->WritePixels(height, stride, size, data);
    } else {
        ComPtr<IWICBitmap> bitmap;
        ComPtr<IWICFormatConverter> converter;
        hr = (*factory)->CreateBitmapFromMemory(width, height, GUID_WICPixelFormat32bppRGBA, stride, size, data, &bitmap);
        if (SUCCEEDED(hr)) hr = (*factory)->CreateFormatConverter(&converter);
        if (SUCCEEDED(hr))
            hr = converter->Initialize(bitmap.Get(), format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                       WICBitmapPaletteTypeCustom);
        if (SUCCEEDED(hr)) hr = frame->WriteSource(converter.Get(), nullptr);
    }
    // The frame must be committed before the encoder; only then are the PNG bytes complete in the
    // stream.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    HGLOBAL global = nullptr;
    // The HGLOBAL's block may be larger than the data written, so the length comes from Stat's
    // cbSize, not from the block size.
    hr = GetHGlobalFromStream(stream.Get(), &global);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    STATSTG stat{};
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(global));
    // Copied while the block is locked, so the vector stays valid after GlobalUnlock and after the
    // stream is released.
    std::vector<std::uint8_t> out(p, p + stat.cbSize.QuadPart);
    GlobalUnlock(global);
    return out;
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                bool& exists) {
    exists = false;
    // CREATE_NEW fails if the path exists, so nothing is overwritten. Share mode 0 keeps other
    // opens out while writing.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        exists = error == ERROR_FILE_EXISTS;
        return std::unexpected(system_text(HRESULT_FROM_WIN32(error)));
    }
    DWORD written = 0;
    BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Read before CloseHandle, which could change the last error.
    DWORD error = GetLastError();
    BOOL closed = CloseHandle(f);
    // A short write or a failed close also counts as failure, and the partial file is deleted. If
    // WriteFile itself succeeded, ERROR_WRITE_FAULT is reported instead of an unrelated last
    // error.
    if (!ok || written != bytes.size() || !closed) {
        DeleteFileW(path.c_str());
        return std::unexpected(system_text(HRESULT_FROM_WIN32(ok ? ERROR_WRITE_FAULT : error)));
    }
    return {};
}

}  // namespace qv::chain
