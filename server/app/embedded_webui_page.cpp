// The studio page is built from server/webui into one self-contained index.html in the build folder
// (MELLORIN_WEBUI_PAGE) and pulled in here with the assembler's .incbin.
#include "app/embedded_webui_page.h"

__asm__(".section .rodata\n.global mellorin_webui_page_begin\n.balign 16\nmellorin_webui_page_begin:\n"
        ".incbin \"" MELLORIN_WEBUI_PAGE "\"\n.global mellorin_webui_page_end\nmellorin_webui_page_end:\n.previous\n");
extern "C" const char mellorin_webui_page_begin[];
extern "C" const char mellorin_webui_page_end[];

namespace quorvel::server {

std::string_view embedded_webui_page() {
    return {mellorin_webui_page_begin, static_cast<std::size_t>(mellorin_webui_page_end - mellorin_webui_page_begin)};
}

}  // namespace quorvel::server
