/*
 * Builds the synthetic game image by writing, at the widescreen, view, lod and unlock sites, the
 * values those patches' checks compare against.
 */
#include "testimage.hpp"

#include "lod.hpp"
#include "unlock.hpp"
#include "view.hpp"
#include "widescreen.hpp"

namespace qv::testimage {

void write_game_sites(linkmem::LinkMemory& image) {
    widescreen::apply_offset(image, 0);
    for (uint32_t link : view::kShiftSites) image.put_u8(link, view::kGameShift);
    for (const auto& list : view::object_lists())
        for (uint32_t operand : list.operands) image.put_u32(operand, *image.host(list.link));
    image.put_u32(view::kFrustumLeft, 0x11111111);
    image.put_u32(view::kFrustumRight, 0x22222222);
    image.put_u32(view::kFrustumFar, static_cast<uint32_t>(-40000));
    image.put_u32(view::kFrustumFar2, 0x33333333);
    // The expected bytes embed this image's host address of the switch, so they match only for
    // this placement.
    for (const auto& site : lod::kSites) image.write(site.link, lod::expected_bytes(*image.host(lod::kDetailSwitch)));
    image.put_u32(unlock::kSaveOperand, *image.host(unlock::kRecord));
}

linkmem::BufferImage game_image() {
    linkmem::BufferImage image(kLinkBase, kSize, kHostBase);
    write_game_sites(image);
    return image;
}

}  // namespace qv::testimage
