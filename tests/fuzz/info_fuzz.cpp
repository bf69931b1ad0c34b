// Fuzz entry for the metadata reader and the decoders: the first byte picks the file's extension,
// the rest is the file. Built with libFuzzer (clang) or with the mutation driver beside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "browser/metadata.h"
#include "platform/picture/picture.h"
#include "fuzz/fuzz_support.h"

namespace {

const char* const exts[] = {"jpg", "png", "webp", "tif", "heic", "cr3", "bmp", "nef"};

// One memory file per process, rewritten for each input.
int memfile() {
    static int fd = memfd_create("qm-fuzz", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string ext = exts[data[0] % (sizeof exts / sizeof exts[0])];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    int fd = memfile();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, body.data(), body.size(), 0) != ssize_t(body.size())) return 0;
    // The reader takes a path; the memory file is opened again through /proc under each extension.
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // The folder of links goes when the process ends.
    static const std::filesystem::path& dir = [&]() -> const std::filesystem::path& {
        const std::filesystem::path& d = qm::fuzz::scratch_dir("info");
        for (const char* e : exts) {
            std::error_code ec;
            std::filesystem::create_symlink(link, d / ("f." + std::string(e)), ec);
        }
        return d;
    }();
    std::filesystem::path p = dir / ("f." + ext);
    auto info = qm::read_info(p);
    if (info) (void)qm::photo_info_json(*info);
    (void)qm::read_preview(p, 64);
    // The parts on their own, over the raw bytes.
    auto t = qm::info::parse_tiff(qm::info::buffer_reader(body), true, 0);
    if (t) {
        qm::PhotoInfo pi;
        qm::info::read_ifd0_fields(*t, pi);
        qm::info::read_exif_fields(*t, pi);
    }
    qm::PhotoInfo x;
    qm::info::apply_xmp(qm::info::lossy_utf8(body), x);
    (void)qm::info::find_cmt_box(body, "CMT1");
    (void)qm::photo_info_from_json(body);
    return 0;
}
