// A small window program: panels, a texture, a modal, scripted input and a screenshot. With
// --check PATH it plays a click, saves the screenshot there, checks known pixels and exits 0/1.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"

using namespace qm;

// How the X server sees the window titled `title`: its top-left corner on the root window and
// whether it asks to be left out of taskbars. False when it is not found. (At the end of the file:
// Xlib's macros clash with our names.)
bool x11_window_facts(const char* title, int* x, int* y, bool* skip_taskbar);
// Asks the X server to resize that window, as a user dragging its border would.
bool x11_resize(const char* title, unsigned width, unsigned height);

namespace {

// A 4 x 4 picture with four flat quadrants, so that the centre of each quadrant samples exactly.
std::vector<std::byte> quadrants(const unsigned char (&c)[4][3]) {
    std::vector<std::byte> px(4 * 4 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Integer division picks the quadrant, row first: x = 3, y = 1 gives 0 * 2 + 1 = 1,
            // the top right one.
            const int q = (y / 2) * 2 + (x / 2);
            std::byte* p = &px[(y * 4 + x) * 4];
            p[0] = std::byte(c[q][0]);
            p[1] = std::byte(c[q][1]);
            p[2] = std::byte(c[q][2]);
            p[3] = std::byte(255);
        }
    }
    return px;
}

// Colours go top left, top right, bottom left, bottom right. Each quadrant differs between the two
// sets, so a screenshot tells whether the texture update arrived.
constexpr unsigned char kFirst[4][3] = {{255, 0, 0}, {0, 0, 255}, {255, 255, 0}, {255, 255, 255}};
constexpr unsigned char kSecond[4][3] = {{0, 255, 255}, {255, 0, 255}, {0, 0, 0}, {128, 128, 128}};

struct Pixel {
    int x, y;
    int r, g, b;
    const char* what;
};

// With a check path, the app first runs its wake-up and resize phases, then plays a move, a press
// and a release on the button. The click swaps the texture, recolours the central rectangle and
// opens the modal. A few frames later a screenshot is compared with known pixels and the window
// closes. Without a path it just draws and reacts to the user.
class Demo final : public App {
public:
    // The result pointer is kept and written in on_exit, so its target must outlive the app.
    Demo(CreationContext& cc, std::string check_path, int* result)
        : check_path_(std::move(check_path)), out_(result) {
        auto q = quadrants(kFirst);
        auto id = cc.gpu.textures->upload_rgba(4, 4, q);
        // If the upload fails the id stays null and update leaves the image out.
        if (id) texture_ = *id;
        // Fixed fills, because check compares against 34 for the central panel and 38 for the
        // modal.
        cc.visuals.panel_fill = {34, 34, 34};
        cc.visuals.window_fill = {38, 38, 38};
    }

    void raw_input_hook(RawInput& raw) override {
        if (check_path_.empty() || phase_ != Phase::Script) return;
        // One step a frame, once the button has been laid out.
        if (!button_centre_) return;
        const ImVec2 c = *button_centre_;
        // One event per frame lets the button see the hover before the press, and the press before
        // the release. The counter runs on past 2, after which nothing more is added.
        switch (step_++) {
            case 0: raw.add(PointerMoved{c}); break;
            case 1: raw.add(PointerButton{c, MouseButton::Primary, true, {}}); break;
            case 2: raw.add(PointerButton{c, MouseButton::Primary, false, {}}); break;
            default: break;
        }
    }

    void update(Frame& f) override {
        ++frames_;
        PanelLayout& l = f.layout();
        l.top_panel("top", 20, [] { ImGui::TextUnformatted("Window demo \xE2\x80\x93 top bar\xE2\x80\xA6"); });
        l.side_panel("left", Side::Left, {190, 96, true}, [&] {
            ImGui::TextUnformatted("Texture");
            // Read just before the image is placed, so it is the image's top left corner. At 128
            // pixels for 4 texels each quadrant is 64 wide, which puts the centres at offsets 32
            // and 96.
            tex_min_ = ImGui::GetCursorScreenPos();
            if (texture_) ImGui::Image(texture_, ImVec2(128, 128));
        });
        l.side_panel("right", Side::Right, {330, 96, true}, [&] {
            for (int i = 0; i < 10; ++i) ImGui::Text("Row %d", i);
            // Button returns true only in the frame of the click, so the result is latched. It
            // must stay on the left of ||, or the button would no longer be drawn once clicked_ is
            // set.
            clicked_ = ImGui::Button("Change", ImVec2(120, 30)) || clicked_;
            // These read the last item drawn, so nothing may come between them and the button.
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            button_centre_ = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
        });
        l.central([&] {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const ImVec2 p = ImGui::GetWindowPos();
            central_min_ = p;
            dl->AddRectFilled(ImVec2(p.x + 20, p.y + 20), ImVec2(p.x + 220, p.y + 120),
                              clicked_ ? IM_COL32(0, 200, 0, 255) : IM_COL32(200, 0, 0, 255));
        });
        // Replaces the pixels once, under the same id and at the same size, so the image call
        // above needs no change.
        if (clicked_ && !updated_) {
            auto q = quadrants(kSecond);
            f.textures().update_rgba(texture_, 4, 4, q);
            updated_ = true;
        }
        if (clicked_) {
            ModalOptions o;
            o.size = ImVec2(160, 60);
            o.rounding = 18;
            f.modals().show("Done", f.input(), o, [] { ImGui::TextUnformatted("Clicked"); });
        }
        if (check_path_.empty()) return;
        // While the phases wait, this returns before the repaint request below. Asking for one
        // here would keep the window awake and spoil the frame counts in timers.
        if (!timers(f)) return;
        f.request_repaint();
        // The frame of the click counts as 1, so the capture is asked for two frames later, with
        // the new texture and the modal in place. Comparing with == makes it happen once.
        if (clicked_ && ++after_click_ == 3) {
            // The callback gets copies and a window handle, so it does not depend on this frame
            // object or on positions that later frames overwrite.
            WindowHandle h = f.handle();
            const ImVec2 tex = tex_min_, cen = central_min_;
            std::string path = check_path_;
            f.screenshot([h, tex, cen, path, this](const CapturedImage& img) {
                result_ = check(img, tex, cen, path);
                h.close();
            });
        }
        if (frames_ > 600) {  // never hang a test run
            std::fprintf(stderr, "the click never arrived\n");
            f.close();
        }
    }

    void on_exit() override {
        // Destroying a std::thread that is still joinable ends the program, so the worker is
        // joined on every way out.
        if (worker_.joinable()) worker_.join();
        // A timing failure overrides a passing pixel check.
        if (!timer_error_.empty()) {
            std::fprintf(stderr, "%s\n", timer_error_.c_str());
            result_ = 1;
        }
        *out_ = result_;
    }

private:
    // The phases run once, in this order.
    enum class Phase { StartWorker, WaitWorker, WaitDelay, Resize, Script };

    // Before the script: a worker thread wakes the sleeping window, then a delayed repaint
    // does. Few frames may come meanwhile: the loop must sleep. True once done.
    bool timers(Frame& f) {
        switch (phase_) {
            case Phase::StartWorker: {
                // A failed check does not stop the run. The message is kept for on_exit, and a
                // later failure replaces an earlier one.
                if (f.input().focused) timer_error_ = "the window took the focus although it should not";
                int x = 0, y = 0;
                bool skip = false;
                if (!x11_window_facts("Window demo", &x, &y, &skip)) {
                    timer_error_ = "the X server does not know the window";
                } else {
                    std::fprintf(stderr, "window at (%d, %d), left out of taskbars: %s\n", x, y, skip ? "yes" : "no");
                    // The position main asks for in check mode.
                    if (x != -30000 || y != -30000) timer_error_ = "the window is not where it was asked to be";
                    if (!skip) timer_error_ = "the window would have a taskbar button";
                }
                WindowHandle h = f.handle();
                // The worker shares ownership of the flag and copies the handle, so it touches no
                // member of the app.
                auto flag = woke_;
                worker_ = std::thread([h, flag] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    // Set before the repaint request, so that the frame it causes finds the flag.
                    // The other way round, that frame could see false and the window would sleep
                    // on until the guard.
                    flag->store(true);
                    h.request_repaint();
                });
                phase_ = Phase::WaitWorker;
                phase_start_ = f.time();
                phase_frames_ = 0;
                f.request_repaint_after(5.0);  // a guard: fail rather than hang
                return false;
            }
            case Phase::WaitWorker:
                ++phase_frames_;
                if (woke_->load()) {
                    std::fprintf(stderr, "woken by the worker after %.3f s, %d frames meanwhile\n",
                                 f.time() - phase_start_, phase_frames_ - 1);
                    // The count includes the waking frame, hence the - 1 in the message. Up to 6
                    // are tolerated, since a few stray events may cause a redraw.
                    if (phase_frames_ > 6) timer_error_ = "the window kept drawing while waiting for the worker";
                    phase_ = Phase::WaitDelay;
                    phase_start_ = f.time();
                    phase_frames_ = 0;
                    f.request_repaint_after(0.3);
                } else if (f.time() - phase_start_ >= 5.0) {
                    timer_error_ = "the worker's repaint request never woke the window";
                    f.close();
                }
                return false;
            case Phase::WaitDelay:
                ++phase_frames_;
                if (f.time() - phase_start_ >= 0.3) {
                    std::fprintf(stderr, "delayed repaint after %.3f s, %d frames meanwhile\n",
                                 f.time() - phase_start_, phase_frames_ - 1);
                    if (phase_frames_ > 6) timer_error_ = "the window kept drawing while waiting for the delay";
                    phase_ = Phase::Resize;
                    phase_start_ = f.time();
                    // The request goes through a separate X connection, so the window learns of
                    // its new size only from the server.
                    if (!x11_resize("Window demo", 1000, 640)) timer_error_ = "the window could not be resized";
                    f.request_repaint();
                    return false;
                }
                // An early wake-up asks again for the remainder: a frame at 0.1 s requests another
                // in 0.2 s.
                f.request_repaint_after(0.3 - (f.time() - phase_start_));
                return false;
            case Phase::Resize:
                // The swapchain follows the new size; the screenshot then has it too.
                if (f.size().x == 1000 && f.size().y == 640) {
                    std::fprintf(stderr, "resized after %.3f s\n", f.time() - phase_start_);
                    // This also lets raw_input_hook start, which plays its first event on a
                    // following frame.
                    phase_ = Phase::Script;
                    return true;
                }
                if (f.time() - phase_start_ > 5.0) {
                    timer_error_ = "the resize never arrived";
                    f.close();
                }
                // The size is polled, so frames must keep coming until it changes or 5 s have
                // passed.
                f.request_repaint();
                return false;
            case Phase::Script: return true;
        }
        return true;
    }

    // Returns the exit code, 0 or 1. The picture is saved before any pixel is compared, so a
    // failed comparison still leaves it to look at, and all pixels are reported rather than just
    // the first bad one.
    static int check(const CapturedImage& img, ImVec2 tex, ImVec2 cen, const std::string& path) {
        if (img.width != 1000 || img.height != 640) {
            std::fprintf(stderr, "the screenshot is %u x %u, not the resized 1000 x 640\n", img.width, img.height);
            return 1;
        }
        if (auto s = write_png(path, img.width, img.height, img.rgba); !s) {
            std::fprintf(stderr, "%s\n", s.error().c_str());
            return 1;
        }
        // The modal's backdrop dims everything by alpha 150 of black.
        auto dim = [](int v) { return int(std::lround(v * (1.0 - 150.0 / 255.0))); };
        const int tx = int(tex.x), ty = int(tex.y);
        // Dimming keeps 105/255 of a value: 200 becomes 82 and 34 becomes 14. The modal lies above
        // its backdrop, so its 38 is expected undimmed.
        const std::vector<Pixel> want = {
            {tx + 32, ty + 32, dim(kSecond[0][0]), dim(kSecond[0][1]), dim(kSecond[0][2]), "texture, top left"},
            {tx + 96, ty + 32, dim(kSecond[1][0]), dim(kSecond[1][1]), dim(kSecond[1][2]), "texture, top right"},
            {tx + 96, ty + 96, dim(kSecond[3][0]), dim(kSecond[3][1]), dim(kSecond[3][2]), "texture, bottom right"},
            {int(cen.x) + 120, int(cen.y) + 70, dim(0), dim(200), dim(0), "central rectangle after the click"},
            {int(cen.x) + 100, int(cen.y) + 400, dim(34), dim(34), dim(34), "central fill"},
            {int(img.width / 2), int(img.height / 2), 38, 38, 38, "modal window"},
        };
        int bad = 0;
        for (const Pixel& p : want) {
            // Checked before indexing. A point outside counts as a failure, not as skipped.
            if (p.x < 0 || p.y < 0 || p.x >= int(img.width) || p.y >= int(img.height)) {
                std::fprintf(stderr, "%s: outside the picture\n", p.what);
                ++bad;
                continue;
            }
            // Rows are packed, four bytes a pixel: in a picture 1000 wide, (120, 70) starts at
            // byte (70 * 1000 + 120) * 4 = 280480.
            const uint8_t* px = &img.rgba[(std::size_t(p.y) * img.width + p.x) * 4];
            // Colours may be off by 3 to allow for rounding in blending, but alpha must be exactly
            // opaque.
            const bool ok = std::abs(px[0] - p.r) <= 3 && std::abs(px[1] - p.g) <= 3 && std::abs(px[2] - p.b) <= 3 &&
                            px[3] == 255;
            std::fprintf(stderr, "%-34s at (%4d, %4d): %3d %3d %3d %3d, want %3d %3d %3d  %s\n", p.what, p.x, p.y,
                         px[0], px[1], px[2], px[3], p.r, p.g, p.b, ok ? "ok" : "WRONG");
            if (!ok) ++bad;
        }
        return bad == 0 ? 0 : 1;
    }

    std::string check_path_;
    vk::TextureId texture_ = nullptr;
    // Empty until the right panel has been laid out once, which holds the script back.
    std::optional<ImVec2> button_centre_;
    ImVec2 tex_min_{0, 0}, central_min_{0, 0};
    int step_ = 0;
    int frames_ = 0;
    int after_click_ = 0;
    bool clicked_ = false;
    bool updated_ = false;
    // Starts as a failure, so a run that closes before check reports 1.
    int result_ = 1;
    int* out_;
    Phase phase_ = Phase::StartWorker;
    double phase_start_ = 0;
    int phase_frames_ = 0;
    // Shared with the worker thread, so the flag lives until both are done with it.
    std::shared_ptr<std::atomic<bool>> woke_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
    std::string timer_error_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string check;
    // Other arguments are ignored and give the interactive window.
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) check = argv[2];
    WindowOptions o;
    o.title = "Window demo";
    // Must differ from the 1000 x 640 of the Resize phase, or that phase would pass without a
    // resize.
    o.inner_size = ImVec2(900, 600);
    o.min_inner_size = ImVec2(400, 300);
    if (!check.empty()) {
        // Test mode: off-screen, not activated, no taskbar button.
        o.outer_position = {-30000, -30000};
        o.activate = false;
        o.taskbar = false;
    }
    // Declared before the window runs, because the app writes to it on exit.
    int result = 1;
    Status s = run_window(o, [&](CreationContext& cc) { return std::make_unique<Demo>(cc, check, &result); });
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        // 2 means the window could not run, as opposed to 1 for a failed check.
        return 2;
    }
    return check.empty() ? 0 : result;
}

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Searches depth first, testing a window before its children, and stops at the first exact title
// match. Out is written only when it returns true.
bool find_named(Display* dpy, Window w, const char* title, Window* out) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool same = std::strcmp(name, title) == 0;
        // Xlib allocated the name, so it is freed whether or not it matches.
        XFree(name);
        if (same) {
            *out = w;
            return true;
        }
    }
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return false;
    bool found = false;
    // Stopping once found keeps later siblings from replacing the match.
    for (unsigned int i = 0; i < n && !found; ++i) found = find_named(dpy, kids[i], title, out);
    if (kids) XFree(kids);
    return found;
}

}  // namespace

// Opens its own connection for each call. It also returns false when no display can be opened, and
// the outputs are then left untouched.
bool x11_window_facts(const char* title, int* x, int* y, bool* skip_taskbar) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window w = 0;
    const Window root = DefaultRootWindow(dpy);
    bool ok = find_named(dpy, root, title, &w);
    if (ok) {
        Window child = 0;
        // A window manager may put the window inside a frame, which makes its own coordinates
        // relative to that frame. Translating its (0, 0) to the root gives the position on the
        // screen.
        XTranslateCoordinates(dpy, w, root, 0, 0, x, y, &child);
        Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
        Atom skip = XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        *skip_taskbar = false;
        // Reads at most 64 entries. Xlib hands back 32-bit properties as an array of longs, which
        // is why the data can be read as Atom. If the property is missing, the flag stays false.
        if (XGetWindowProperty(dpy, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success && data) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) *skip_taskbar = *skip_taskbar || atoms[i] == skip;
            XFree(data);
        }
    }
    XCloseDisplay(dpy);
    return ok;
}

// True means the window was found and the request sent, not that the size has changed. The Resize
// phase waits for that.
bool x11_resize(const char* title, unsigned width, unsigned height) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window w = 0;
    const bool ok = find_named(dpy, DefaultRootWindow(dpy), title, &w);
    if (ok) XResizeWindow(dpy, w, width, height);
    XCloseDisplay(dpy);  // flushes the request
    return ok;
}
