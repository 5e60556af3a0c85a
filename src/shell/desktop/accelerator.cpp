#include "shell/desktop/accelerator.h"

#include <cctype>

namespace tervanholt::shell::desktop {

std::optional<GtkAccelerator> to_gtk_accelerator(const Accelerator& a) {
  GtkAccelerator out;
  if (a.key.size() == 1) {
    // Letters are bound by their lower-case key; Shift is a modifier of its own.
    const unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a.key[0])));
    out.key = gdk_unicode_to_keyval(c);
  } else {
    out.key = gdk_keyval_from_name(a.key.c_str());
  }
  if (out.key == 0 || out.key == GDK_KEY_VoidSymbol) return std::nullopt;
  int mods = 0;
  if (a.ctrl) mods |= GDK_CONTROL_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  out.modifiers = static_cast<GdkModifierType>(mods);
  return out;
}

}  // namespace tervanholt::shell::desktop
