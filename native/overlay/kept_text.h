// Text items drawn as ImGui draws them, with what ImGui would work out again every frame kept from the
// frame before: a text's size (for the layout) and its glyph quads (the vertices and indices its font
// emits). An open menu draws the same few hundred words in the same order frame after frame, and sizing
// and building them glyph by glyph is most of its frame. What is kept belongs to the ImGui context that
// made it and goes with it.
//
// UI thread (the thread of the current ImGui context).
#pragma once

#include <string_view>

// A text item as ImGui::TextUnformatted makes it (wrapped at the pushed wrap position, if any), byte for
// byte the same draw data. The text is data: no formatting.
void KeptText(std::string_view text);
