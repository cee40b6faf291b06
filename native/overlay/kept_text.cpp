#include "overlay/kept_text.h"

#include <cstring>
#include <string>
#include <vector>

#include <imgui_internal.h>

namespace {

// Everything besides the text that the font's quads for it depend on.
struct Place {
  const ImFont* font;
  float font_size;
  float x, y;
  ImU32 col;
  float wrap_width;
  float clip[4];
  ImTextureID texture;

  bool operator==(const Place&) const = default;
};

// One text item of a frame: its size, and its quads when it was drawn (indices count from its first vertex).
struct Entry {
  std::string text;
  const ImFont* font;
  float font_size;
  float wrap_width;
  ImVec2 size;
  bool taken = false;  // already matched by this frame
  bool drawn = false;  // place, vertices and indices hold what the font made
  Place place{};
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
};

// One context's texts: the last frame's and this frame's, in the order they were drawn. A frame that draws
// what the last one drew finds each text where it looks first; a text that was not drawn in the last
// frame is sized and drawn anew, and a text the frame does not draw is gone after it.
class Kept {
 public:
  Entry& Take(std::string_view text, const ImFont* font, float font_size, float wrap_width) {
    if (const int frame = ImGui::GetFrameCount(); frame != frame_) {
      last_.swap(current_);
      current_.clear();
      next_ = 0;
      frame_ = frame;
    }
    for (size_t k = 0, n = last_.size(); k < n; ++k) {
      Entry& e = last_[(next_ + k) % n];
      if (!e.taken && e.text == text && e.font == font && e.font_size == font_size && e.wrap_width == wrap_width) {
        e.taken = true;
        next_ = (next_ + k) % n + 1;
        current_.push_back(std::move(e));
        current_.back().taken = false;
        return current_.back();
      }
    }
    Entry& e = current_.emplace_back();
    e.text = text;
    e.font = font;
    e.font_size = font_size;
    e.wrap_width = wrap_width;
    e.size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width);
    return e;
  }

 private:
  std::vector<Entry> last_, current_;
  size_t next_ = 0;  // where in last_ the next text is looked for first
  int frame_ = -1;
};

constexpr ImGuiID kKeptOwner = 0x5A513654;  // marks our hook among the context's hooks

// The context's texts, made at its first use and deleted by the context's shutdown.
Kept& KeptOf(ImGuiContext& context) {
  for (ImGuiContextHook& hook : context.Hooks) {
    if (hook.Owner == kKeptOwner && hook.Type == ImGuiContextHookType_Shutdown) return *static_cast<Kept*>(hook.UserData);
  }
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Owner = kKeptOwner;
  hook.UserData = new Kept;
  hook.Callback = [](ImGuiContext*, ImGuiContextHook* self) {
    delete static_cast<Kept*>(self->UserData);
    self->UserData = nullptr;
  };
  ImGui::AddContextHook(&context, &hook);
  return *static_cast<Kept*>(hook.UserData);
}

// out[i] = in[i] + first, eight indices at a time: a menu frame copies some ten thousand, and -O2 leaves
// the plain loop scalar.
void OffsetIndices(ImDrawIdx* out, const ImDrawIdx* in, size_t count, ImDrawIdx first) {
  static_assert(sizeof(ImDrawIdx) == 2, "ImGui's 16-bit indices");
  using Eight = uint16_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Eight v;
    std::memcpy(&v, in + i, sizeof v);
    v += first;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i < count; ++i) out[i] = ImDrawIdx(in[i] + first);
}

// Adds what list->AddText(font, font_size, pos, col, text, wrap_width) adds: the entry's quads when they
// were made at the same place, else the font's, kept in the entry.
void AddText(Entry& e, ImDrawList* list, ImFont* font, float font_size, ImVec2 pos, ImU32 col, float wrap_width) {
  const ImVec4& clip = list->_CmdHeader.ClipRect;
  const Place place{font,       font_size, pos.x, pos.y, col, wrap_width, {clip.x, clip.y, clip.z, clip.w},
                    list->_CmdHeader.TextureId};
  if (e.drawn && e.place == place) {
    if (e.vertices.empty()) return;
    // PrimReserve starts a command with a new vertex offset when 16-bit indices would run out (the font
    // reserves room for every character and may start it a little sooner: the same triangles either way).
    list->PrimReserve(int(e.indices.size()), int(e.vertices.size()));
    std::memcpy(list->_VtxWritePtr, e.vertices.data(), e.vertices.size() * sizeof(ImDrawVert));
    OffsetIndices(list->_IdxWritePtr, e.indices.data(), e.indices.size(), ImDrawIdx(list->_VtxCurrentIdx));
    list->_VtxWritePtr += e.vertices.size();
    list->_IdxWritePtr += e.indices.size();
    list->_VtxCurrentIdx += unsigned(e.vertices.size());
    return;
  }
  const int first_vertex = list->VtxBuffer.Size, first_index = list->IdxBuffer.Size;
  const int commands = list->CmdBuffer.Size;
  const unsigned first = list->_VtxCurrentIdx;
  list->AddText(font, font_size, pos, col, e.text.data(), e.text.data() + e.text.size(), wrap_width);
  // Quads that made the list start a new command (their indices then count from another offset) are made
  // again next time.
  e.drawn = list->CmdBuffer.Size == commands && list->_VtxCurrentIdx >= first;
  if (!e.drawn) return;
  e.place = place;
  e.vertices.assign(list->VtxBuffer.Data + first_vertex, list->VtxBuffer.Data + list->VtxBuffer.Size);
  e.indices.resize(size_t(list->IdxBuffer.Size - first_index));
  OffsetIndices(e.indices.data(), list->IdxBuffer.Data + first_index, e.indices.size(), ImDrawIdx(-first));
}

}  // namespace

void KeptText(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const bool wrapped = window->DC.TextWrapPos >= 0.0f;
  if (text.size() > 2000 && !wrapped) {
    // ImGui's road for long unwrapped text sizes and draws only the lines in view.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    return;
  }
  // What ImGui::TextEx does, with the size and the quads kept.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const float wrap_width = wrapped ? ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos) : 0.0f;
  Entry& e = KeptOf(g).Take(text, g.Font, g.FontSize, wrap_width);
  const ImRect box(pos, ImVec2(pos.x + e.size.x, pos.y + e.size.y));
  ImGui::ItemSize(e.size, 0.0f);
  if (!ImGui::ItemAdd(box, 0)) return;
  const ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
  if ((col & IM_COL32_A_MASK) == 0 || text.empty()) return;  // AddText draws nothing either
  AddText(e, window->DrawList, g.Font, g.FontSize, box.Min, col, wrap_width);
}
