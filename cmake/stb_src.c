/* stb's font rasteriser and rectangle packer, which Debian's Dear ImGui
 * calls, built into the program instead of taken from the system's libstb:
 * that library's package name differs between Debian releases. */
#define STB_RECT_PACK_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>
