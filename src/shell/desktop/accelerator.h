#pragma once
// Menu shortcuts as GTK takes them.
#include <gdk/gdk.h>

#include <optional>

#include "shell/menu.h"

namespace tervanholt::shell::desktop {

struct GtkAccelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// nullopt for a key GTK has no name for.
std::optional<GtkAccelerator> to_gtk_accelerator(const Accelerator& accelerator);

}  // namespace tervanholt::shell::desktop
