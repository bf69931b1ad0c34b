// Timing program for the window toolkit: the cost of one editor-like frame at 1600 x 960 (GUI
// build, drawing and GPU time, offscreen or through a real window) and the CPU an idle window uses.
//   bench_window frame [PNG]    offscreen, no display needed (PNG: save the last frame)
//   bench_window window         through the window and swapchain (run under xvfb-run)
//   bench_window idle [secs]    CPU time of an idle window (run under xvfb-run)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/window/imgui_vk.h"
#include "platform/window/input_glue.h"
#include "platform/window/window.h"

using namespace qm;

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all threads included. Only the difference between
// two readings is of use: the idle measurement takes one at its start and one at its end.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

// Makes opaque RGBA pixels, four bytes each, row by row. The seed shifts red and blue so that each
// thumbnail differs; sums past 255 wrap. With w = 2048 and seed 1, x = 1024 gives red 127 + 40 =
// 167.
std::vector<std::byte> pattern(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<std::byte> px(std::size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Widened before multiplying, so the index is not limited to 32 bits.
            std::byte* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::byte((x * 255 / w + seed * 40) & 255);
            p[1] = std::byte((y * 255 / h) & 255);
            p[2] = std::byte(((x ^ y) + seed * 13) & 255);
            p[3] = std::byte(255);
        }
    }
    return px;
}

// The editor's shape: a top bar, a strip of fifty thumbnails, a column of a few hundred
// controls, and one large picture in the middle.
struct EditorLike {
    vk::TextureId photo = nullptr;
    std::vector<vk::TextureId> thumbs;
    float values[200] = {};
    bool flags[60] = {};

    // Stops at the first upload that fails and passes its error on; the textures uploaded until
    // then stay in the members.
    Status load(ImGuiRenderer& r) {
        auto p = r.upload_rgba(2048, 1365, pattern(2048, 1365, 1));
        if (!p) return Err{p.error()};
        photo = *p;
        for (int i = 0; i < 50; ++i) {
            auto t = r.upload_rgba(220, 147, pattern(220, 147, i));
            if (!t) return Err{t.error()};
            thumbs.push_back(*t);
        }
        // Keeps the start values inside the sliders' 0 to 1 range: i = 20 gives 3/17, about 0.18,
        // and the highest is 16/17.
        for (int i = 0; i < 200; ++i) values[i] = float(i % 17) / 17.0f;
        return ok_status();
    }

    void draw(PanelLayout& l) {
        l.top_panel("top", 20, [&] {
            for (int i = 0; i < 8; ++i) {
                if (i) ImGui::SameLine();
                ImGui::Button(i == 0 ? "Open" : i == 1 ? "Export" : "Tool");
            }
            ImGui::SameLine();
            ImGui::TextUnformatted("Status line \xE2\x80\x93 all saved");
        });
        l.side_panel("strip", Side::Left, {190, 96, true}, [&] {
            for (int i = 0; i < 50; ++i) {
                // The rows repeat the same widgets, so the index goes on the ID stack to tell them
                // apart.
                ImGui::PushID(i);
                ImGui::Image(thumbs[i], ImVec2(170, 114));
                ImGui::Text("Photo %02d.jpg", i);
                ImGui::TextDisabled("Ready");
                ImGui::PopID();
            }
        });
        l.side_panel("edit", Side::Right, {330, 96, true}, [&] {
            // v and f run on across the sections instead of restarting: section 0 takes values 0
            // to 19 and flags 0 to 5, section 9 takes values 180 to 199 and flags 54 to 59.
            // Changing the section or row counts means changing the array sizes too, or the loop
            // limits cut the last sections short.
            int v = 0, f = 0;
            for (int section = 0; section < 10; ++section) {
                ImGui::PushID(section);
                ImGui::Text("Section %d", section);
                ImGui::Separator();
                for (int row = 0; row < 20 && v < 200; ++row, ++v) {
                    ImGui::PushID(row);
                    ImGui::SetNextItemWidth(150);
                    ImGui::SliderFloat("Value", &values[v], 0.0f, 1.0f, "%.2f");
                    ImGui::PopID();
                }
                for (int k = 0; k < 6 && f < 60; ++k, ++f) {
                    // The offset of 100 keeps these IDs apart from the slider rows' 0 to 19.
                    ImGui::PushID(100 + k);
                    ImGui::Checkbox("Switch", &flags[f]);
                    // Puts the switches in pairs; the last one, k = 5, ends its line, so the text
                    // below starts on a new one.
                    if (k % 2 == 0) ImGui::SameLine();
                    ImGui::PopID();
                }
                ImGui::TextDisabled("An explanatory line under the section.");
                ImGui::PopID();
            }
        });
        l.central([&] {
            const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
            // The tighter side decides the scale and keeps 10 pixels of margin at each end. A 1080
            // × 920 panel gives min(1060/2048, 900/1365) = 0.518, so the picture is 1060 × 706 and
            // starts 10 pixels in and about 107 down.
            const float fit = std::min((s.x - 20) / 2048.0f, (s.y - 20) / 1365.0f);
            const ImVec2 size(2048 * fit, 1365 * fit);
            const ImVec2 k(p.x + (s.x - size.x) / 2, p.y + (s.y - size.y) / 2);
            // The draw list takes screen coordinates, which is why the window position is part of
            // k.
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddImage(photo, k, ImVec2(k.x + size.x, k.y + size.y));
            for (int i = 0; i < 6; ++i) {
                dl->AddCircle(ImVec2(k.x + 60 + i * 90, k.y + 80), 12, IM_COL32(255, 190, 92, 255), 0, 2);
            }
        });
    }
};

struct Stats {
    std::vector<double> ms;
    // Sorts the samples in place, so their order in time is lost. There must be at least one
    // sample, as the mean divides by the count and the others index the list. With 100 samples the
    // median is entry 50 and p90 entry 90, counted from 0.
    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double m : ms) sum += m;
        std::printf("%s: %zu frames, mean %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n", what, ms.size(),
                    sum / ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    }
};

// Renders 120 frames into one image and returns 1 on a setup or recording error, otherwise 0. Each
// frame is waited for before the next starts, so the whole-frame figure is build, submission and
// GPU time in sequence, not the throughput of overlapping frames.
int bench_offscreen(const char* png) {
    auto ctx = vk::Context::create({});
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 1;
    }
    std::printf("device: %s\n", (*ctx)->device_name().c_str());
    auto r = ImGuiRenderer::create(**ctx, VK_FORMAT_R8G8B8A8_UNORM);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    ImGuiRenderer& renderer = **r;
    const uint32_t W = 1600, H = 960;
    // Colour attachment for the drawing, transfer source for reading the last frame back into the
    // PNG.
    auto target = (*ctx)->create_image(W, H, VK_FORMAT_R8G8B8A8_UNORM,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    if (!target) return std::fprintf(stderr, "%s\n", target.error().c_str()), 1;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file ImGui neither loads nor saves window state, so one run cannot influence
    // the next.
    io.IniFilename = nullptr;
    // Has to come before upload_fonts, which takes the fonts from io. Missing font files do not
    // stop the run.
    if (auto files = find_font_files()) (void)load_fonts(io, *files);
    apply_visuals(ImGui::GetStyle(), Visuals{});
    if (auto s = renderer.upload_fonts(io); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    InputGlue glue(io);
    EditorLike ed;
    if (auto s = ed.load(renderer); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    PanelLayout layout;
    Stats build, record, total;
    int vertices = 0;
    for (int i = 0; i < 120; ++i) {
        const auto t0 = Clock::now();
        RawInput raw;
        // Simulated 60 Hz time, independent of how fast the loop runs. The pointer moves a pixel a
        // frame between x = 800 and 839, so every frame has input to handle.
        raw.time = i / 60.0;
        raw.add(PointerMoved{ImVec2(800 + (i % 40), 400)});
        glue.begin_frame(io, std::move(raw), ImVec2(W, H));
        ImGui::NewFrame();
        layout.begin_frame(io.DisplaySize);
        ed.draw(layout);
        ImGui::Render();
        const auto t1 = Clock::now();
        auto batch = (*ctx)->begin();
        DrawTarget t;
        t.image = target->handle();
        t.view = target->view();
        t.extent = {W, H};
        if (auto s = renderer.record(*batch, ImGui::GetDrawData(), t); !s) {
            std::fprintf(stderr, "%s\n", s.error().c_str());
            return 1;
        }
        auto ticket = (*ctx)->submit(std::move(*batch));
        renderer.submitted(*ticket);
        const auto t1b = Clock::now();
        (void)(*ctx)->wait(*ticket);
        (*ctx)->collect();
        const auto t2 = Clock::now();
        vertices = ImGui::GetDrawData()->TotalVtxCount;
        // The first 20 frames are warm-up and are left out, which leaves 100 samples.
        if (i >= 20) {
            build.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            record.ms.push_back(std::chrono::duration<double, std::milli>(t1b - t1).count());
            total.ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        }
    }
    std::printf("editor-like frame at %u x %u: %d vertices, %zu textures\n", W, H, vertices, renderer.texture_count());
    if (png) {
        // The same image is drawn into every frame and the last one has been waited for, so it
        // holds frame 119. If reading back fails, the figures are still printed.
        auto bytes = (*ctx)->read_back_image(*target);
        if (bytes) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
            (void)write_png(png, W, H, std::span<const uint8_t>(p, bytes->size()));
        }
    }
    build.print("  GUI build (ImGui)");
    record.print("  recording and submitting the draw data");
    total.print("  whole frame incl. GPU (offscreen)");
    ImGui::DestroyContext();
    return 0;
}

// Runs one of two measurements. Idle mode passes through settling, start and measuring, told apart
// by which of the two optionals are set, and draws one line of text. The other mode redraws the
// editor-like screen 140 times without a pause. Both print their result and close the window
// themselves.
class WindowBench final : public App {
public:
    WindowBench(CreationContext& cc, bool idle, double secs) : idle_(idle), secs_(secs) {
        if (!idle_) (void)ed_.load(*cc.gpu.textures);
    }
    void update(Frame& f) override {
        if (idle_) {
            ++frames_;
            // Any frame may come early (input, settling): each one asks again for the time left.
            if (!warm_until_) {
                warm_until_ = f.time() + 1.0;  // let the first frames settle before measuring
                l_text_ = "idle";
            }
            // Settling until t = 1.2, a frame that comes early at 0.5 asks for another in 0.7
            // seconds.
            if (f.time() < *warm_until_) {
                f.request_repaint_after(*warm_until_ - f.time());
            } else if (!start_) {
                // The count restarts here after this frame was added to it, so the starting frame
                // is not part of the result.
                start_ = f.time();
                cpu0_ = cpu_seconds();
                frames_ = 0;
                f.request_repaint_after(secs_);
            } else if (f.time() - *start_ < secs_) {
                f.request_repaint_after(*start_ + secs_ - f.time());
            } else {
                // Divides by the time that really passed, since the last frame may come later than
                // asked: 0.05 s of CPU over 10 s is 0.5 %. One is taken off the count for the
                // frame that does this printing, so a window that slept throughout reports 0.
                const double cpu = cpu_seconds() - cpu0_;
                std::printf("idle window: %.3f s of CPU over %.1f s = %.3f%% of one core, %d frames drawn meanwhile\n",
                            cpu, f.time() - *start_, 100.0 * cpu / (f.time() - *start_), frames_ - 1);
                f.close();
            }
            f.layout().central([&] { ImGui::TextUnformatted(l_text_.c_str()); });
            return;
        }
        const auto now = Clock::now();
        // Measures from one update to the next, so presenting and any wait for the display count
        // too. Skipping the first 20 updates leaves 120 samples.
        if (frames_ >= 20) stats_.ms.push_back(std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
        ed_.draw(f.layout());
        if (++frames_ < 140) {
            // Asks for the next frame at once; otherwise the loop would depend on input to go on.
            f.request_repaint();
        } else {
            stats_.print("window frame interval at 1600 x 960 (build + draw + present)");
            f.close();
        }
    }

private:
    bool idle_;
    double secs_;
    EditorLike ed_;
    Stats stats_;
    Clock::time_point last_ = Clock::now();
    int frames_ = 0;
    // Empty means the phase has not begun; a plain 0 could be mistaken for a real time.
    std::optional<double> warm_until_;
    std::optional<double> start_;
    // Meaningful only once start_ is set, as both are taken in the same frame.
    double cpu0_ = 0;
    std::string l_text_;
};

// The factory captures idle and secs by reference, which holds because run_window is called while
// both are still in scope.
int bench_window(bool idle, double secs) {
    WindowOptions o;
    o.title = "bench";
    o.inner_size = ImVec2(1600, 960);
    o.activate = false;
    Status s = run_window(o, [&](CreationContext& cc) { return std::make_unique<WindowBench>(cc, idle, secs); });
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for a finished run, 1 for a failed one, 2 for an unknown mode.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "frame";
    if (mode == "frame") return bench_offscreen(argc > 2 ? argv[2] : nullptr);
    if (mode == "window") return bench_window(false, 0);
    // atof turns text that is no number into 0, and the measurement then ends on the frame after
    // the one that starts it.
    if (mode == "idle") return bench_window(true, argc > 2 ? std::atof(argv[2]) : 10.0);
    std::fprintf(stderr, "usage: bench_window [frame | window | idle [seconds]]\n");
    return 2;
}
