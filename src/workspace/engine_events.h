// What the engine worker's events do to the workspace: progress lines, a job done or failed, a
// silent engine, and what a loaded working copy is for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/engine_process.h"
#include "workspace/workspace.h"

namespace qm {

namespace detail {
template <class T, class... Ts>
consteval uint8_t place_in(const std::variant<Ts...>*) {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    uint8_t at = 0;
    while (at < sizeof...(Ts) && !same[at]) ++at;
    if (at == sizeof...(Ts)) throw "not a job type of JobKind";  // stops the build
    return at;
}
}  // namespace detail

// The kind Done and Failed carry for a job of type T: its place in JobKind, so that the numbers
// follow the variant.
template <class T>
inline constexpr uint8_t job_kind_of = detail::place_in<T>(static_cast<const JobKind*>(nullptr));

void engine_progress(Workspace& s, const fs::path& photo, std::string text);
void engine_done(Workspace& s, const fs::path& photo, std::string text, uint8_t kind);
void engine_failed(Workspace& s, const fs::path& photo, std::string text, uint8_t kind);
// "The map engine has not answered for 2 minutes." (whole minutes, at least one).
std::string engine_silent_text(uint32_t seconds);
// The running job of the photo has printed nothing for `seconds`: its status says so until the
// engine prints again or the job ends.
void engine_silent(Workspace& s, const fs::path& photo, uint32_t seconds);
// A load thread's result for display: settles pasted lights and asks for the colour when needed;
// the photo's index when the copy is to be shown. Nothing for a stale, unknown or failed load
// (a failure goes to the photo's message).
std::optional<std::size_t> take_display_load(Workspace& s, const fs::path& photo, Result<WorkingCopy>& result);
// Whether a load result is the one for display, for an export, or stale.
enum class LoadUse { Display, Export, Stale };
LoadUse load_use(const Workspace& s, const fs::path& photo);

}  // namespace qm
