// The one Direct2D step of the overlay: a composed pixel image drawn onto the back buffer,
// scaled by a whole factor with nearest-neighbour sampling (Windows builds only).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pixel_font.hpp"

struct IDXGISurface;
struct ID2D1Factory;

namespace qv::overlay {

class Direct2D {
public:
    // A single-threaded factory, owned by the thread that draws.
    static std::expected<std::unique_ptr<Direct2D>, std::string> create();
    ~Direct2D();
    // Draws the image at (x, y) scaled by scale; darken first dims the whole target (0.45 black).
    void draw(IDXGISurface* surface, const pixel_font::PixelImage& image, int x, int y, int scale, bool darken);

private:
    explicit Direct2D(ID2D1Factory* factory) : factory_(factory) {}
    ID2D1Factory* factory_ = nullptr;
};

}  // namespace qv::overlay
