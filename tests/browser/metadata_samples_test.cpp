// Metadata and previews of real photos from Debian packages (camera samples, damaged pictures),
// checked against exiftool where it is installed. Tests skip when a package is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "browser/metadata.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Reads photos from installed Debian packages through read_info and read_preview; a test whose
// package is absent skips instead of failing. goexif_expected parses the package's Go source at
// run time into file name, field and quoted value, and go_string and go_number turn those values
// into text and numbers to hold against PhotoInfo. Rotation is judged by pixels against a sample
// that is already upright, and damaged files chiefly have to come back without an error. The CR2
// test goes past read_info and drives the TIFF parser by hand.
const fs::path goexif = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif";
const fs::path pixbuf = "/usr/libexec/installed-tests/gdk-pixbuf";
const fs::path checkit = "/usr/share/checkit_tiff";
const fs::path rawtran = "/usr/share/doc/rawtran/IMG_5952.CR2";

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before the first use of the path. The package argument is joined to its neighbours by the
// preprocessor and must be a string literal.
#define NEED(path, package)                                                                              \
    if (!fs::exists(path))                                                                               \
    GTEST_SKIP() << "sample photos missing: install the Debian package " package                        \
                 << " (tools/fetch_test_photos.sh)"

// Directory iteration has no fixed order, so the list is sorted to visit the files alike in each
// run. The iterator throws when dir does not exist; the caller checks that first.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// goexif's own expected values for its samples (regress_expected_test.go), keyed by file name:
// field name to the Go-quoted value text.
using Expected = std::map<std::string, std::map<std::string, std::string>>;

// Reads line by line, with `current` holding the file name of the last header seen. Only a file
// that cannot be opened gives nullopt; a layout it does not recognise gives an empty map, which
// the count at the end of the comparing test catches.
std::optional<Expected> goexif_expected() {
    std::ifstream f(goexif / "regress_expected_test.go");
    if (!f) return std::nullopt;
    Expected out;
    std::string line, current;
    while (std::getline(f, line)) {
        size_t q = line.find("\": map[FieldName]string{");
        if (q != std::string::npos) {
            // q is the place of the closing quote: in a line with one tab and then "a.jpg", the
            // first quote is at 1 and q at 7, so 5 characters from 2 are taken.
            current = line.substr(line.find('"') + 1, q - line.find('"') - 1);
            continue;
        }
        size_t colon = line.find(':'), tick = line.find('`'), last = line.rfind('`');
        // Drops lines before the first header and lines without a pair of backquotes; `last <=
        // tick` catches a single one, where both searches find the same place.
        if (current.empty() || colon == std::string::npos || tick == std::string::npos || last <= tick) continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(" \t"));
        out[current][key] = line.substr(tick + 1, last - tick - 1);
    }
    return out;
}

// `"text"` to text (only plain quoting with \" and \\), nothing for other escapes.
std::optional<std::string> go_string(const std::string& v) {
    // The length check keeps a lone quote from passing as both the opening and the closing one.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
    std::string out;
    // Stopping at i + 1 < size leaves the closing quote out and keeps v[i + 1] inside the text.
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\') {
            if (v[i + 1] != '"' && v[i + 1] != '\\') return std::nullopt;
            ++i;
        }
        out.push_back(v[i]);
    }
    return out;
}

// `"num/den"`, `[n]` or `n` to a number.
std::optional<double> go_number(std::string v) {
    if (auto s = go_string(v)) v = *s;
    // Only the first element of a list counts: [100,200] gives 100, and [6] gives 6.
    if (!v.empty() && v.front() == '[') v = v.substr(1, v.find_first_of(",]") - 1);
    size_t slash = v.find('/');
    // std::stod throws on text that is no number or is out of range; the caller then gets nothing
    // and leaves the field uncompared.
    try {
        if (slash == std::string::npos) return std::stod(v);
        double den = std::stod(v.substr(slash + 1));
        if (den == 0) return std::nullopt;
        return std::stod(v.substr(0, slash)) / den;
    } catch (...) {
        return std::nullopt;
    }
}

TEST(Samples, CameraJpegsMatchGoexifExpectations) {
    NEED(goexif / "samples", "golang-github-rwcarlsen-goexif-dev");
    auto expected = goexif_expected();
    ASSERT_TRUE(expected) << "regress_expected_test.go is missing from the package";
    int compared = 0;
    // A field is compared only when the table has it and its text converts; Orientation alone also
    // has a rule for being absent.
    for (const auto& [name, fields] : *expected) {
        fs::path p = goexif / "samples" / name;
        if (!fs::exists(p)) continue;
        SCOPED_TRACE(name);
        auto r = read_info(p);
        ASSERT_TRUE(r.ok()) << r.error();
        auto field = [&](const char* k) -> const std::string* {
            auto it = fields.find(k);
            return it == fields.end() ? nullptr : &it->second;
        };
        // This phone wrote its Model into the EXIF IFD; the camera is read from IFD0 only.
        if (auto* v = field("Model"); v && name != "geodegrees_as_string.jpg")
            if (auto s = go_string(*v)) {
                // With no NUL in the text, find gives npos and substr keeps all of it.
                EXPECT_EQ(r->camera, info::trim_white(s->substr(0, s->find('\0'))));
            }
        if (auto* v = field("DateTimeOriginal"))
            if (auto s = go_string(*v)) {
                EXPECT_EQ(r->taken, info::trim_white(*s));
            }
        if (auto* v = field("LensModel"))
            if (auto s = go_string(*v)) {
                EXPECT_EQ(r->lens, info::trim_white(*s));
            }
        if (auto* v = field("Orientation")) {
            if (auto n = go_number(*v)) {
                EXPECT_EQ(r->turn, *n);
            }
        } else {
            EXPECT_EQ(r->turn, 1);
        }
        if (auto* v = field("ISOSpeedRatings"); v && v->front() != '"')
            if (auto n = go_number(*v)) {
                EXPECT_EQ(r->iso, *n);
            }
        if (auto* v = field("ExposureTime"))
            if (auto n = go_number(*v)) {
                // The tolerances absorb rounding and grow with the usual size of the value: 1e-6
                // for exposure times, 1e-5 for f-numbers, 1e-4 for focal lengths.
                EXPECT_NEAR(r->shutter, *n, 1e-6);
            }
        if (auto* v = field("FNumber"))
            if (auto n = go_number(*v)) {
                EXPECT_NEAR(r->aperture, *n, 1e-5);
            }
        if (auto* v = field("FocalLength"))
            if (auto n = go_number(*v)) {
                EXPECT_NEAR(r->focal, *n, 1e-4);
            }
        ++compared;
    }
    // Keeps the test from passing on nothing when the table parses badly or few of its samples are
    // installed.
    EXPECT_GT(compared, 40);
}

TEST(Samples, OrientationsOneToEightComeOutUpright) {
    NEED(goexif / "samples/f1-exif.jpg", "golang-github-rwcarlsen-goexif-dev");
    // Sample 1 has orientation 1, so its preview serves as the reference for the other seven.
    auto upright = read_preview(goexif / "samples/f1-exif.jpg", 64);
    ASSERT_TRUE(upright);
    for (int n = 1; n <= 8; ++n) {
        fs::path p = goexif / ("samples/f" + std::to_string(n) + "-exif.jpg");
        SCOPED_TRACE(p.filename().string());
        auto i = read_info(p);
        ASSERT_TRUE(i.ok());
        EXPECT_EQ(i->turn, n);
        auto pv = read_preview(p, 64);
        ASSERT_TRUE(pv);
        // These must be ASSERTs: the loop below indexes both pixel buffers by the size of one. For
        // a picture that is not square, a missed quarter turn already fails here.
        ASSERT_EQ(pv->width, upright->width);
        ASSERT_EQ(pv->height, upright->height);
        double diff = 0;
        for (size_t k = 0; k < pv->pixels.size(); ++k) diff += std::abs(int(pv->pixels[k]) - int(upright->pixels[k]));
        // The same letter F, upright, up to JPEG noise; a wrong turn differs by far more.
        EXPECT_LT(diff / double(pv->pixels.size()), 12.0);
    }
}

TEST(Samples, DamagedPicturesNeverFail) {
    std::vector<fs::path> dirs = {goexif / "corrupt", pixbuf, checkit};
    testing::TempDir tmp("qm-samples");
    bool any = false;
    for (const fs::path& d : dirs) {
        if (!fs::exists(d)) continue;
        any = true;
        for (const fs::path& p : files_under(d)) {
            SCOPED_TRACE(p.string());
            if (fs::file_size(p) > (64u << 20)) continue;
            // Printed before the file is read, so if the process dies, the last line names the
            // sample; SCOPED_TRACE shows only with a failed check.
            if (getenv("QM_TRACE_SAMPLES")) fprintf(stderr, "%s\n", p.c_str());
            // Read under every container: the same bytes named as each picture type and as CR3.
            for (const char* ext : {".jpg", ".png", ".webp", ".tif", ".heic", ".cr3"}) {
                fs::path as = p;
                if (p.extension() != ext) {
                    as = tmp / ("x" + std::string(ext));
                    // The same few names in tmp are reused for each sample, so without
                    // overwrite_existing the second copy would throw.
                    fs::copy_file(p, as, fs::copy_options::overwrite_existing);
                }
                auto r = read_info(as);
                EXPECT_TRUE(r.ok()) << r.error();
            }
            (void)read_preview(p, 400);
        }
    }
    if (!any) GTEST_SKIP() << "install gdk-pixbuf-tests, checkit-tiff, golang-github-rwcarlsen-goexif-dev";
}

TEST(Samples, BrokenTiffsFromCheckitTiff) {
    NEED(checkit / "tiffs_should_fail", "checkit-tiff");
    // The doubled tag keeps the later entry; an IFD pointing outside the file gives the defaults.
    auto outside = read_info(checkit / "tiffs_should_fail/minimal_IFD_points_outside_filesize.tif");
    ASSERT_TRUE(outside.ok());
    EXPECT_EQ(outside->turn, 1);
    auto loop = read_info(checkit / "tiffs_should_fail/minimal_IFD_with_endless_loop.tif");
    EXPECT_TRUE(loop.ok());
    auto exif0 = read_info(checkit / "tiffs_should_fail/minimal_exifidf_offset_is_zero.tiff");
    EXPECT_TRUE(exif0.ok());
    // A well-formed file from the same package as a control: TIFF previews do work here.
    auto valid = read_preview(checkit / "tiffs_should_pass/minimal_valid.tiff", 400);
    EXPECT_TRUE(valid);
}

TEST(Samples, CanonCr2IsTiffInside) {
    NEED(rawtran, "rawtran-doc");
    // A CR2 is not a picture type and not CR3: read_info reads it as CR3 and finds nothing.
    auto r = read_info(rawtran);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->camera, "");
    EXPECT_EQ(r->turn, 1);
    // Its TIFF structure reads straight from the file.
    auto f = info::File::open(rawtran);
    ASSERT_TRUE(f.ok());
    // The lambda holds f by reference, so f has to outlive each parse that reads through it.
    info::ReadAt read = [&](uint64_t o, uint64_t l) { return f->read_at(o, l); };
    auto t = info::parse_tiff(read, true, 0);
    ASSERT_TRUE(t);
    PhotoInfo p;
    info::read_ifd0_fields(*t, p);
    EXPECT_NE(p.camera.find("Canon"), std::string::npos) << p.camera;
    auto off = info::exif_ifd_offset(*t);
    ASSERT_TRUE(off);
    // The EXIF directory needs a second parse, at the offset that the first one's link gives; both
    // fill the same p.
    auto e = info::parse_tiff(read, false, *off);
    ASSERT_TRUE(e);
    info::read_exif_fields(*e, p);
    EXPECT_GT(p.iso, 0u);
    EXPECT_GT(p.shutter, 0.0f);
    EXPECT_FALSE(read_preview(rawtran, 400));  // no CR3 preview box
}

TEST(Samples, LargePixbufPicturesDecodeFitted) {
    NEED(pixbuf / "large.jpg", "gdk-pixbuf-tests");
    // Pictures far above the pixel cap (progressive JPEGs of 22500 x 33300 and 64250 x 64250) are refused before decoding.
    EXPECT_FALSE(read_preview(pixbuf / "large.jpg", 400));
    EXPECT_FALSE(read_preview(pixbuf / "issue205.jpg", 400));
    EXPECT_FALSE(read_preview(pixbuf / "large.png", 400));  // 25200 x 33300
    for (const char* name : {"dpi.tiff", "bug725582-testrotate.jpg", "issue70.jpg"}) {
        SCOPED_TRACE(name);
        auto pv = read_preview(pixbuf / name, 400);
        ASSERT_TRUE(pv);
        // The 400 bounds the longer side, and the buffer holds four bytes per pixel with no
        // padding between rows.
        EXPECT_LE(std::max(pv->width, pv->height), 400u);
        EXPECT_EQ(pv->pixels.size(), size_t(pv->width) * pv->height * 4);
    }
}

}  // namespace
}  // namespace qm
