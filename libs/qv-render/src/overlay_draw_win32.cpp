/*
 * Creates one Direct2D factory and uses it for every draw. Each draw wraps the given DXGI surface
 * in a new render target, uploads the composed pixel image as a bitmap, and can dim the whole
 * target first. It then draws the bitmap scaled by a whole factor with nearest-neighbour sampling.
 * If the target or bitmap cannot be made, the draw is skipped without any report. The destructor
 * releases the factory.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d2d1.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include "overlay_draw_win32.hpp"

namespace qv::overlay {

using Microsoft::WRL::ComPtr;

// The raw factory pointer passes to the private constructor, which takes over its one reference;
// the destructor releases it. A failure reports the HRESULT as 0x followed by eight hex digits.
std::expected<std::unique_ptr<Direct2D>, std::string> Direct2D::create() {
    ID2D1Factory* factory = nullptr;
    const HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
                                         reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory)
        return std::unexpected(fmt::format("cannot make the Direct2D factory: HRESULT {:#010x}", uint32_t(hr)));
    return std::unique_ptr<Direct2D>(new Direct2D(factory));
}

Direct2D::~Direct2D() {
    if (factory_) factory_->Release();
}

void Direct2D::draw(IDXGISurface* surface, const pixel_font::PixelImage& image, int x, int y, int scale, bool darken) {
    // A null surface or an image with no area returns before any Direct2D object is made.
    if (!surface || image.width <= 0 || image.height <= 0) return;
    const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_R8G8B8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
        96.0f, 96.0f);
    ComPtr<ID2D1RenderTarget> target;
    if (FAILED(factory_->CreateDxgiSurfaceRenderTarget(surface, &props, &target))) return;
    ComPtr<ID2D1Bitmap> bitmap;
    const D2D1_BITMAP_PROPERTIES bp =
        D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96.0f, 96.0f);
    // The stride is width times 4 because the image holds one 32-bit premultiplied pixel per
    // position, row after row.
    if (FAILED(target->CreateBitmap(D2D1::SizeU(UINT32(image.width), UINT32(image.height)), image.pixels.data(),
                                    UINT32(image.width) * 4, &bp, &bitmap)))
        return;
    target->BeginDraw();
    // The dimming is filled before the bitmap is drawn, so the image sits on the darkened picture
    // and is not dimmed itself.
    if (darken) {
        ComPtr<ID2D1SolidColorBrush> brush;
        const D2D1_SIZE_F size = target->GetSize();
        if (SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 0.45f), &brush)))
            target->FillRectangle(D2D1::RectF(0, 0, size.width, size.height), brush.Get());
    }
    // For example, a 357-pixel-wide image at x 10 with scale 2 covers x from 10 to 724.
    const D2D1_RECT_F dest = D2D1::RectF(float(x), float(y), float(x + image.width * scale), float(y + image.height * scale));
    target->DrawBitmap(bitmap.Get(), dest, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr);
    (void)target->EndDraw();
}

}  // namespace qv::overlay
