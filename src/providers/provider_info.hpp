#pragma once
// A provider as the families use it: its protocol family, where it lives and whether it needs a
// key. The catalogue (commands/provider_catalogue.hpp) and the custom providers resolve an id to
// one; the families take everything they need from it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pv {

// The protocol family of a provider; the index of its row in the family table
// (providers/provider_family.cpp).
enum class ProviderKind : std::uint8_t { OpenAiCompatible = 0, Anthropic = 1, Google = 2 };
inline constexpr std::size_t kProviderKindCount = 3;

// A resolved provider: a catalogue entry, or a custom provider (always OpenAiCompatible).
struct ProviderInfo {
  std::string id;
  std::string name;
  std::string base_url;  // callers append their paths; the catalogue's end without "/"
  bool requires_key = true;
  ProviderKind kind = ProviderKind::OpenAiCompatible;
  bool offers_tools = false;  // the agent's tools go to it; custom providers get none

  bool operator==(const ProviderInfo&) const = default;
};

}  // namespace pv
