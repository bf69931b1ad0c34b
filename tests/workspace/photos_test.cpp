// The photo list (open, select, close, keep a current photo), maps requests and charges, autosave
// of session.json and edit.json, the restore check's workspace side, and copying and pasting lights.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <limits>
#include <thread>

#include "workspace/photos.h"
#include "workspace/charges.h"
#include "workspace/workspace_fakes.h"
#include "workspace/autosave.h"
#include "workspace/clipboard.h"
#include "workspace/export_queue.h"
#include "model/tree.h"
#include "support/no_file_override.h"
#include "support/small_disk.h"

namespace qm::testing {
namespace {

using Photos = WorkspaceFixture;

TEST_F(Photos, OpeningAFolderSortsByBytesAndSkipsOtherFiles) {
    fs::path f = tmp.path / "shoot";
    for (const char* n : {"a.jpg", "B.jpg", "IMG_2.jpg", "IMG_10.jpg", "x.CR3", "a.xmp", "notes.txt"})
        make_photo(f, n, false);
    fs::path single = make_photo(tmp.path, "single.png", false);
    open_photos(s, {single, f});
    std::vector<std::string> names;
    for (const PhotoEntry& p : s.photos) names.push_back(p.paths.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"single.png", "B.jpg", "IMG_10.jpg", "IMG_2.jpg", "a.jpg", "x.CR3"}));
    // Unprepared photos wait for a Prepare job.
    EXPECT_EQ(s.photos[0].status, "Waiting");
    EXPECT_EQ(s.photos[0].jobs, 1u);
    EXPECT_EQ(ports.names().size(), 6u);
    EXPECT_EQ(ports.names()[0], "prepare");
}

TEST_F(Photos, OpeningTwiceAddsOneEntryAndReopensClosed) {
    fs::path p = make_photo(tmp.path, "a.jpg");
    open_photos(s, {p, p});
    ASSERT_EQ(s.photos.size(), 1u);
    EXPECT_EQ(ports.names(), std::vector<std::string>{"preview"});  // prepared: only its preview
    ensure_current(s);
    s.photos[0].edit.lights.push_back(light_at(0.5f, 2));
    close_photos(s, {0});
    EXPECT_EQ(s.status, "Closed 1 photo. Ctrl+Z to undo.");
    EXPECT_FALSE(s.current);
    open_photos(s, {fs::path(tmp.path.string() + "//a.jpg")});  // same path, other spelling
    ASSERT_EQ(s.photos.size(), 1u);
    EXPECT_FALSE(s.photos[0].closed);
    EXPECT_FALSE(s.photos[0].selected);
    EXPECT_EQ(s.photos[0].edit.lights.size(), 1u);
}

TEST_F(Photos, RelativePathsAreMadeAbsolute) {
    fs::path p = make_photo(tmp.path, "rel.jpg", false);
    fs::path old = fs::current_path();
    fs::current_path(tmp.path);
    open_photos(s, {"rel.jpg"});
    fs::current_path(old);
    ASSERT_EQ(s.photos.size(), 1u);
    EXPECT_TRUE(same_path(s.photos[0].paths.path, p));
    EXPECT_TRUE(find_photo(s.photos, p.string() + "/"));
}

TEST_F(Photos, ClosingTheCurrentMovesToTheNextOrTheLast) {
    std::vector<fs::path> ps;
    for (int i = 0; i < 4; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg"));
    open_photos(s, ps);
    ensure_current(s);
    select_photo(s, 1);
    close_photos(s, {1});
    EXPECT_EQ(s.current, 2u);
    select_photo(s, 3);
    close_photos(s, {3});
    EXPECT_EQ(s.current, 2u);
    show(2);
    close_photos(s, {0, 2});
    EXPECT_FALSE(s.current);
    EXPECT_FALSE(s.shown);
    EXPECT_FALSE(s.loading_for_display);
}

TEST_F(Photos, SelectingTheShownPhotoKeepsTheView) {
    fs::path p = make_photo(tmp.path, "a.jpg");
    open_photos(s, {p});
    ensure_current(s);
    EXPECT_EQ(s.loading_for_display, s.photos[0].paths.path);
    show(0);
    s.zoom = 3;
    s.selected_light = 2;
    ports.calls.clear();
    select_photo(s, 0);
    EXPECT_EQ(s.zoom, 3);
    EXPECT_EQ(s.selected_light, 2u);
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Photos, UnpreparedCurrentIsNotLoaded) {
    open_photos(s, {make_photo(tmp.path, "a.jpg", false)});
    ensure_current(s);
    EXPECT_EQ(s.current, 0u);
    EXPECT_FALSE(s.loading_for_display);
}

TEST_F(Photos, RequestMapsMarksNormalsOnlyWhenAsked) {
    open_photos(s, {make_photo(tmp.path, "a.jpg")});
    s.photos[0].message = "old problem";
    request_maps(s, 0, {"depth"}, "");
    EXPECT_FALSE(s.photos[0].normals_asked);
    EXPECT_EQ(s.photos[0].status, "Waiting");
    EXPECT_EQ(s.photos[0].jobs, 1u);
    EXPECT_TRUE(s.photos[0].message.empty());
    request_maps(s, 0, {}, "");
    EXPECT_TRUE(s.photos[0].normals_asked);
    // Denoise follows the mode; auto means a noise figure of at least 2.
    s.photos[0].noise = 2.0f;
    request_maps(s, 0, {"depth"}, "");
    EXPECT_TRUE(ports.calls.back().denoise);
    s.photos[0].denoise = DenoiseMode::Off;
    request_maps(s, 0, {"depth"}, "");
    EXPECT_FALSE(ports.calls.back().denoise);
}

uint32_t default_cost(std::size_t n) { return static_cast<uint32_t>(n + n / 4); }

TEST_F(Photos, ChargesCheckTheBalanceAndTakeThePriceOff) {
    std::vector<fs::path> ps;
    for (int i = 0; i < 3; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg"));
    open_photos(s, ps);
    s.photos[2].maps.depth = true;
    s.photos[2].maps.normals = true;
    EXPECT_EQ(plan_maps(s.photos, {0, 1, 2}, 100, true, default_cost).jobs.size(), 3u);
    MapsPlan short_plan = plan_maps(s.photos, {0, 1, 2}, 11, true, default_cost);  // 5 + 5 + 2 = 12
    EXPECT_TRUE(short_plan.open_buy);
    EXPECT_EQ(short_plan.tokens_short, 1u);
    // Totals past 32 bits are not cut down to a balance they exceed; the shortfall saturates.
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    struct Case {
        uint32_t four_maps, two_maps, balance;
        bool open_buy;
        uint32_t tokens_short;
    };
    for (const Case& c : {
             Case{max, max, max, true, max},    // three times max against a full balance
             Case{max, 7, 5, true, max},        // twice max + 7, less 5
             Case{max / 2, 1, max, false, 0},   // the total is max exactly: enough
             Case{max / 2, 2, max, true, 1},    // max + 1, which wraps to 0 in 32 bits
         }) {
        SCOPED_TRACE(c.four_maps);
        auto cost = [&](std::size_t n) { return n == 4 ? c.four_maps : n == 2 ? c.two_maps : 0u; };
        MapsPlan plan = plan_maps(s.photos, {0, 1, 2}, c.balance, true, cost);
        EXPECT_EQ(plan.open_buy, c.open_buy);
        EXPECT_EQ(plan.tokens_short, c.tokens_short);
        EXPECT_EQ(plan.jobs.size(), c.open_buy ? 0u : 3u);
    }

    uint32_t balance = 4;
    make_maps_for_photos(s, balance, true, {0}, default_cost);
    EXPECT_TRUE(s.buy_open);
    EXPECT_EQ(s.tokens_short, 1u);
    s.buy_open = false;
    balance = 5;
    make_maps_for_photos(s, balance, true, {0}, default_cost);
    EXPECT_FALSE(s.buy_open);
    EXPECT_EQ(balance, 0u);
    ASSERT_TRUE(s.photos[0].charge);
    EXPECT_EQ(s.photos[0].charge->first, 4u);
    // A second action while the job is in flight starts nothing.
    std::size_t calls = ports.calls.size();
    balance = 50;
    reserve_and_request_maps(s, balance, 0, 4, {}, {}, default_cost);
    EXPECT_EQ(ports.calls.size(), calls);
    EXPECT_EQ(balance, 50u);
    // Not signed in, nothing to pay: the window opens without a shortfall.
    s.photos[1].maps = {true, true, true, true, false};
    make_maps_for_photos(s, balance, false, {1}, default_cost);
    EXPECT_TRUE(s.buy_open);
    EXPECT_EQ(s.tokens_short, 0u);
    // Settling clears the charge and asks for the balance only when one was held.
    EXPECT_TRUE(settle_maps_tokens(s, 0));
    EXPECT_FALSE(s.photos[0].charge);
    EXPECT_FALSE(settle_maps_tokens(s, 0));
    // A deduction larger than the balance stops at 0.
    balance = 2;
    reserve_and_request_maps(s, balance, 2, 4, {}, {}, default_cost);
    EXPECT_EQ(balance, 0u);
}

TEST(Charges, MapDoneLinesAndPurchases) {
    EXPECT_TRUE(is_map_done_line("Depth map done"));
    EXPECT_TRUE(is_map_done_line("x map done"));
    EXPECT_TRUE(is_map_done_line(" map done"));  // 9 bytes: long enough
    EXPECT_FALSE(is_map_done_line("map done"));
    EXPECT_FALSE(is_map_done_line("Depth map done."));
    // Against the balance the service reported, not the shown one a started job lowered.
    EXPECT_EQ(purchase_added(true, 10, 100, 50, "a@b", 110), "60 tokens added");
    EXPECT_EQ(purchase_added(true, 10, 100, 50, "a@b", 51), "1 token added");
    EXPECT_FALSE(purchase_added(true, 10, 100, 50, "a@b", 50));
    EXPECT_FALSE(purchase_added(true, 10, 100, 50, "", 110));   // first sign-in
    EXPECT_FALSE(purchase_added(true, 200, 100, 50, "a@b", 110));  // purchase window over
    EXPECT_FALSE(purchase_added(false, 10, 100, 50, "a@b", 110));
}

TEST_F(Photos, RestartForAnUpdateSavesEverythingBeforeTheNewVersionStarts) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    open_photos(s, {a});
    ensure_current(s);
    autosave(s, 1.0, false);
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "the new version starts" : "it cannot start");
        s.photos[0].edit.lights.push_back(light_at(0.5f, 2));
        std::size_t on_disk = 0;
        // Within the same second as the last save: only a forced save writes now.
        EXPECT_EQ(save_then_restart(s, 1.2, [&] {
                      on_disk = load_edit(s.photos[0].paths).lights.size();
                      return started;
                  }),
                  started);
        EXPECT_EQ(on_disk, s.photos[0].edit.lights.size()) << "saved before the restart";
        EXPECT_EQ(load_session_from(ports.data).current, s.photos[0].paths.path.string());
    }
}

TEST_F(Photos, AutosaveWritesSessionAndEditsOncePerSecond) {
    fs::path a = make_photo(tmp.path, "a.jpg"), b = make_photo(tmp.path, "b.jpg");
    open_photos(s, {a, b});
    ensure_current(s);
    autosave(s, 1.0, false);
    Session saved = load_session_from(ports.data);
    EXPECT_EQ(saved.photos, (std::vector<std::string>{s.photos[0].paths.path.string(), s.photos[1].paths.path.string()}));
    EXPECT_EQ(saved.current, s.photos[0].paths.path.string());
    s.photos[1].edit.lights.push_back(light_at(0.5f, 2));
    autosave(s, 1.5, false);  // too soon
    EXPECT_FALSE(fs::exists(s.photos[1].paths.work / "edit.json"));
    autosave(s, 2.0, false);
    EXPECT_TRUE(fs::exists(s.photos[1].paths.work / "edit.json"));
    EXPECT_TRUE(edit_eq(s.photos[1].saved, s.photos[1].edit));
    // Forced passes write at once.
    s.photos[1].edit.lights[0].strength = 3;
    autosave(s, 2.1, true);
    EXPECT_EQ(load_edit(s.photos[1].paths).lights[0].strength, 3);
    // Closing everything writes an empty session with no current photo.
    close_photos(s, {0, 1});
    autosave(s, 5.0, false);
    EXPECT_EQ(load_session_from(ports.data), Session{});
}

TEST_F(Photos, AutosaveReportsAnEditThatCannotBeSaved) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    open_photos(s, {a});
    s.photos[0].edit.lights.push_back(light_at(0.5f, 2));
    // A file where the working folder should be: edit.json cannot be written.
    fs::remove_all(s.photos[0].paths.work);
    ASSERT_TRUE(files::write_all(s.photos[0].paths.work, "x"));
    autosave(s, 1.0, true);
    EXPECT_EQ(s.photos[0].save_message.rfind("Could not save your lights: ", 0), 0u);
    EXPECT_TRUE(s.photos[0].saved.lights.empty());
}

TEST_F(Photos, ADamagedEditIsLeftAsItIsUntilTheFirstSaveKeepsIt) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    PhotoPaths pa = photo_paths(a);
    ASSERT_TRUE(files::write_all(pa.work / "edit.json.unreadable", "kept last time"));
    // As an edit of a newer version may look to this one: a tree entry of a kind it does not know.
    const std::string damaged = "{\"tree\": [{\"Lamp\": 1}]}";
    ASSERT_TRUE(files::write_all(pa.work / "edit.json", damaged));
    open_photos(s, {a});
    ensure_current(s);
    PhotoEntry& p = s.photos[0];
    EXPECT_EQ(p.save_message, "The lights of this photo could not be read. The file stays as it is until you change "
                              "them, and is then kept aside.");
    EXPECT_EQ(tile_state(p).text, "Problem");
    // Opening, viewing and the save passes without a change leave the file alone.
    show(0);
    autosave(s, 1.0, false);
    autosave(s, 2.0, true);
    EXPECT_EQ(files::read_all(pa.work / "edit.json").value(), damaged);
    EXPECT_FALSE(fs::exists(pa.work / "edit.json.unreadable.2"));
    // The first change keeps the file under the next free name, then saves; through the save
    // worker the notice of where it went stays with that save.
    s.saver = start_saver(nullptr);
    ASSERT_TRUE(s.saver);
    p.edit.lights.push_back(light_at(0.5f, 2));
    autosave(s, 3.0, false);
    autosave(s, 3.5, true);
    EXPECT_EQ(files::read_all(pa.work / "edit.json.unreadable.2").value(), damaged);
    EXPECT_EQ(files::read_all(pa.work / "edit.json.unreadable").value(), "kept last time");
    EXPECT_EQ(load_edit(pa).lights.size(), 1u);
    EXPECT_EQ(p.save_message, "The lights of this photo could not be read; the file was kept as " +
                                  (pa.work / "edit.json.unreadable.2").string() + ".");
    // The next save keeps no further copy, and the notice goes.
    p.edit.lights.push_back(light_at(0.2f, 2));
    autosave(s, 5.0, true);
    EXPECT_TRUE(p.save_message.empty());
    EXPECT_EQ(load_edit(pa).lights.size(), 2u);
    EXPECT_FALSE(fs::exists(pa.work / "edit.json.unreadable.3"));
}

TEST_F(Photos, APhotoReplacedUnderItsNameIsPreparedAgainAndKeepsItsLights) {
    fs::path a = make_photo(tmp.path, "a.jpg", true, true), b = make_photo(tmp.path, "b.jpg", true, true);
    for (const fs::path& photo : {a, b}) {
        PhotoPaths pp = photo_paths(photo);
        ASSERT_TRUE(note_source(files::Folder::open(pp.work).value(), source_stamp(photo).value()));
        Edit e;
        e.lights = {light_at(0.4f, 2)};
        ASSERT_TRUE(save_edit(pp, e));
    }
    // a.jpg is replaced by another picture; b.jpg is as it was.
    ASSERT_TRUE(files::write_all(a, "another picture"));
    open_photos(s, {a, b});
    EXPECT_EQ(ports.names(), (std::vector<std::string>{"prepare", "preview"}));
    const PhotoEntry& pa = s.photos[0];
    EXPECT_EQ(pa.status, "Waiting");
    EXPECT_FALSE(pa.files.prepared);
    EXPECT_FALSE(pa.files.maps);
    EXPECT_FALSE(fs::exists(pa.paths.work / "maps.bin"));
    EXPECT_EQ(pa.edit.lights.size(), 1u);
    EXPECT_EQ(load_edit(pa.paths).lights.size(), 1u);
    EXPECT_TRUE(s.photos[1].files.prepared);
    EXPECT_TRUE(s.photos[1].files.maps);
    // A working copy of an older version, without a record, gets one at its opening; a change
    // made after that shows at the next.
    fs::path c = make_photo(tmp.path, "c.jpg", true, true);
    const PhotoPaths pc = photo_paths(c);
    EXPECT_FALSE(source_changed(pc));
    EXPECT_TRUE(fs::exists(pc.work / "source.json"));
    EXPECT_FALSE(source_changed(pc));
    ASSERT_TRUE(files::write_all(c, "a picture of another size"));
    EXPECT_TRUE(source_changed(pc));
}

TEST_F(Photos, LightsAnotherCopySavedAreKeptAsideAndSaid) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    PhotoPaths pa = photo_paths(a);
    Edit first;
    first.lights = {light_at(0.3f, 2)};
    ASSERT_TRUE(save_edit(pa, first));
    for (bool background : {false, true}) {
        if (background) {
            s.saver = start_saver(nullptr);
            ASSERT_TRUE(s.saver);
        }
        if (s.photos.empty()) open_photos(s, {a});
        PhotoEntry& p = s.photos[0];
        // The other copy of the program, which opened the photo too, saves its lights.
        Edit theirs = load_edit(pa);
        theirs.lights.push_back(light_at(0.7f, 2, background ? "Theirs 2" : "Theirs"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(save_edit(pa, theirs));
        p.edit.lights.push_back(light_at(0.5f, 2, "Mine"));
        autosave(s, background ? 10.0 : 1.0, true);
        const std::string kept = (pa.work / (background ? "edit.json.other.2" : "edit.json.other")).string();
        EXPECT_EQ(p.save_message,
                  "Another copy of Quillmoor saved lights for this photo meanwhile; they were kept as " + kept + ".");
        EXPECT_EQ(files::read_all(kept).value(), edit_json(theirs));
        EXPECT_EQ(load_edit(pa).lights.back().name, "Mine");
        // This copy's own next save keeps nothing more, and the notice goes.
        p.edit.lights.back().x = 0.6f;
        autosave(s, background ? 12.0 : 3.0, true);
        EXPECT_TRUE(p.save_message.empty()) << p.save_message;
        EXPECT_EQ(load_edit(pa).lights.back().x, 0.6f);
        EXPECT_FALSE(fs::exists(pa.work / (background ? "edit.json.other.3" : "edit.json.other.2")));
    }
}

TEST_F(Photos, APipeOrADeviceInPlaceOfEditJsonIsDamageAndNeverWaitedOn) {
    fs::path a = make_photo(tmp.path, "a.jpg"), b = make_photo(tmp.path, "b.jpg");
    PhotoPaths pa = photo_paths(a), pb = photo_paths(b);
    ASSERT_EQ(::mkfifo((pa.work / "edit.json").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", pb.work / "edit.json");
    open_photos(s, {a, b});  // returns at once
    for (PhotoEntry& p : s.photos) {
        EXPECT_TRUE(p.edit_damaged);
        EXPECT_TRUE(p.edit.lights.empty());
        p.edit.lights.push_back(light_at(0.5f, 2));
    }
    autosave(s, 1.0, true);
    for (const PhotoEntry& p : s.photos) {
        EXPECT_EQ(load_edit(p.paths).lights.size(), 1u);
        EXPECT_EQ(p.save_message, "The lights of this photo could not be read; the file was kept as " +
                                      (p.paths.work / "edit.json.unreadable").string() + ".");
    }
    EXPECT_EQ(fs::symlink_status(pa.work / "edit.json.unreadable").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::read_symlink(pb.work / "edit.json.unreadable"), "/dev/zero");
}

TEST_F(Photos, AnEditThatCouldNotBeReadIsNeverSavedOver) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    PhotoPaths pa = photo_paths(a);
    Edit theirs;
    theirs.lights = {light_at(0.3f, 2), light_at(0.6f, 2)};
    ASSERT_TRUE(save_edit(pa, theirs));
    const std::string text = files::read_all(pa.work / "edit.json").value();
    const fs::path file = pa.work / "edit.json";
    ::chmod(file.c_str(), 0);
    {
        testing::NoFileOverride as_a_user;
        ASSERT_FALSE(files::read_all(file));
        open_photos(s, {a});
        ensure_current(s);
        PhotoEntry& p = s.photos[0];
        EXPECT_EQ(p.save_message, "The lights of this photo could not be read: " + files::os_error_text(EACCES) +
                                      ". Your changes are not saved over the file until it can be read.");
        EXPECT_TRUE(p.edit.lights.empty());
        // Changes made meanwhile are never written over the file, by any pass.
        p.edit.lights.push_back(light_at(0.5f, 2));
        autosave(s, 1.0, false);
        autosave(s, 2.0, false);
        autosave(s, 3.0, true);
        EXPECT_FALSE(edit_eq(p.saved, p.edit));
    }
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(files::read_all(file).value(), text);
    EXPECT_FALSE(fs::exists(pa.work / "edit.json.unreadable"));
    // Readable again: its lights were never shown, so the file is kept aside before the save.
    PhotoEntry& p = s.photos[0];
    autosave(s, 4.0, false);
    EXPECT_EQ(files::read_all(pa.work / "edit.json.unreadable").value(), text);
    EXPECT_EQ(load_edit(pa).lights.size(), 1u);
    EXPECT_TRUE(edit_eq(p.saved, p.edit));
    EXPECT_EQ(p.save_message, "The lights of this photo could not be read; the file was kept as " +
                                  (pa.work / "edit.json.unreadable").string() + ".");
}

TEST_F(Photos, ADamagedEditNotKeptAtOpeningIsKeptBeforeTheFirstSave) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    open_photos(s, {a});
    PhotoEntry& p = s.photos[0];
    // As when moving the file aside failed at opening (a folder that could not be written then).
    p.edit_damaged = true;
    ASSERT_TRUE(files::write_all(p.paths.work / "edit.json", "{broken"));
    p.edit.lights.push_back(light_at(0.5f, 2));
    autosave(s, 1.0, true);
    EXPECT_FALSE(p.edit_damaged);
    EXPECT_EQ(files::read_all(p.paths.work / "edit.json.unreadable").value(), "{broken");
    EXPECT_EQ(load_edit(p.paths).lights.size(), 1u);
    // A damaged file that went away meanwhile leaves nothing to keep: the save just goes on.
    p.edit_damaged = true;
    fs::remove(p.paths.work / "edit.json");
    p.edit.lights.push_back(light_at(0.2f, 2));
    autosave(s, 3.0, false);
    EXPECT_FALSE(p.edit_damaged);
    EXPECT_EQ(load_edit(p.paths).lights.size(), 2u);
    EXPECT_FALSE(fs::exists(p.paths.work / "edit.json.unreadable.2"));
}

TEST_F(Photos, AutosaveOfAVanishedPhotoFailsWithoutMakingItsFolder) {
    fs::path drive = tmp.path / "media" / "Drive";
    fs::path a = make_photo(drive / "Shoot", "a.jpg", false);
    open_photos(s, {a});
    s.photos[0].edit.lights.push_back(light_at(0.5f, 2));
    fs::remove_all(drive / "Shoot");  // the drive is unplugged
    autosave(s, 1.0, true);
    EXPECT_EQ(s.photos[0].save_message.rfind("Could not save your lights: The photo is no longer at ", 0), 0u)
        << s.photos[0].save_message;
    EXPECT_FALSE(fs::exists(drive / "Shoot"));
    // Back again: the next pass saves and the message goes.
    make_photo(drive / "Shoot", "a.jpg", false);
    autosave(s, 3.0, false);
    EXPECT_TRUE(s.photos[0].save_message.empty());
    EXPECT_EQ(load_edit(s.photos[0].paths).lights.size(), 1u);
}

TEST_F(Photos, AFailedSaveAndAFailedExportAreBothShownUntilEachIsResolved) {
    fs::path a = make_photo(tmp.path, "a.jpg", true, true);
    open_photos(s, {a});
    PhotoEntry& p = s.photos[0];
    p.edit.lights.push_back(light_at(0.5f, 2));
    // edit.json cannot be written: a folder holding a file stands in its place.
    fs::create_directories(p.paths.work / "edit.json");
    ASSERT_TRUE(files::write_all(p.paths.work / "edit.json" / "x", "x"));
    autosave(s, 1.0, true);
    queue_export_job(s, 0, Err{"The graphics card ran out of memory."});
    std::vector<std::string> shown = photo_messages(p);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("Could not save your lights: ", 0), 0u);
    EXPECT_EQ(shown[1], "The graphics card ran out of memory.");
    // Another failed save does not take the export's message away, nor the other way round.
    autosave(s, 3.0, false);
    queue_export_job(s, 0, Err{"The graphics card ran out of memory."});
    EXPECT_EQ(photo_messages(p).size(), 2u);
    // The save goes through: only the export's message is left.
    fs::remove_all(p.paths.work / "edit.json");
    autosave(s, 5.0, false);
    EXPECT_EQ(photo_messages(p), std::vector<std::string>{"The graphics card ran out of memory."});
}

TEST_F(Photos, BackgroundSavesComeBackAndAForcedPassWaitsForThem) {
    s.saver = start_saver(nullptr);
    ASSERT_TRUE(s.saver);
    fs::path a = make_photo(tmp.path / "media" / "Drive", "a.jpg");
    open_photos(s, {a});
    ensure_current(s);
    PhotoEntry& p = s.photos[0];
    auto settle = [&](double now) {
        for (int i = 0; i < 500 && (p.saving || s.session_saving); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            autosave(s, now, false);
        }
    };
    p.edit.lights.push_back(light_at(0.5f, 2));
    autosave(s, 1.0, false);
    // The write is with the worker: nothing counts as saved until its answer is taken.
    EXPECT_TRUE(p.saving && s.session_saving);
    EXPECT_TRUE(p.saved.lights.empty());
    settle(1.5);
    EXPECT_EQ(p.saved.lights.size(), 1u);
    EXPECT_EQ(load_edit(p.paths).lights.size(), 1u);
    EXPECT_EQ(load_session_from(ports.data).photos, std::vector<std::string>{a.string()});

    // A forced pass (the window closing) while a write is in flight: the older write lands first.
    p.edit.lights.push_back(light_at(0.4f, 2));
    autosave(s, 3.0, false);
    EXPECT_TRUE(p.saving);
    p.edit.lights.push_back(light_at(0.3f, 2));
    autosave(s, 3.1, true);
    EXPECT_FALSE(p.saving);
    EXPECT_EQ(p.saved.lights.size(), 3u);
    EXPECT_EQ(load_edit(p.paths).lights.size(), 3u);

    // A failed background write shows on the photo like one on this thread.
    fs::remove_all(tmp.path / "media" / "Drive");
    p.edit.lights.pop_back();
    autosave(s, 5.0, false);
    settle(5.5);
    EXPECT_EQ(p.save_message.rfind("Could not save your lights: ", 0), 0u) << p.save_message;
    EXPECT_EQ(p.saved.lights.size(), 3u);
    EXPECT_FALSE(fs::exists(tmp.path / "media" / "Drive"));
}

TEST_F(Photos, AutosaveLeavesTheSessionAloneWhileTheRestoreCheckRuns) {
    Session before;
    before.photos = {"/media/u/Gone/a.jpg"};
    ASSERT_TRUE(save_session_to(ports.data, before));
    s.saved_session = before;
    auto [tx, rx] = make_channel<RestoreUpdate>();
    s.restore_rx = std::move(rx);
    autosave(s, 1.0, true);
    EXPECT_EQ(load_session_from(ports.data), before);
    // The drive does not answer: the photos wait and stay in session.json.
    RestoreUpdate u;
    u.waiting = before.photos;
    take_restore_update(s, u, "1 photo waiting for /media/u/Gone/", 2.0);
    EXPECT_EQ(s.status, "1 photo waiting for /media/u/Gone/");
    EXPECT_TRUE(s.restore_rx);
    EXPECT_EQ(ports.browser_opened, 0);
    autosave(s, 3.0, true);
    EXPECT_EQ(load_session_from(ports.data).photos, before.photos);
    // The drive comes back.
    fs::path a = make_photo(tmp.path, "a.jpg");
    RestoreUpdate back;
    back.present = {a.string()};
    take_restore_update(s, back, "", 4.0);
    EXPECT_FALSE(s.restore_rx);
    EXPECT_TRUE(s.status.empty());
    EXPECT_EQ(s.current, 0u);
}

TEST_F(Photos, ASessionThatCannotBeWrittenIsRetriedSilently) {
    testing::SmallDisk disk;
    ports.data = disk.dir() / "data";
    fs::create_directories(ports.data);
    std::vector<fs::path> ps;
    for (int i = 0; i < 2; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg"));
    open_photos(s, {ps[0]});
    disk.fill();
    autosave(s, 1.0, false);
    EXPECT_TRUE(s.status.empty()) << s.status;
    EXPECT_TRUE(s.saved_session.photos.empty());
    // Every later pass tries again, through the save worker too, and says nothing.
    open_photos(s, {ps[1]});
    s.saver = start_saver(nullptr);
    ASSERT_TRUE(s.saver);
    autosave(s, 2.0, false);
    autosave(s, 2.5, true);
    EXPECT_TRUE(s.status.empty()) << s.status;
    // Room again: the next pass writes the session.
    disk.release();
    autosave(s, 4.0, true);
    EXPECT_EQ(load_session_from(ports.data).photos.size(), 2u);
    EXPECT_EQ(s.saved_session.photos.size(), 2u);
}

TEST_F(Photos, ExposureBeyondItsSliderIsBoundedWithoutRewritingTheFile) {
    fs::path a = make_photo(tmp.path, "a.jpg");
    PhotoPaths pa = photo_paths(a);
    const std::string text = "{\"stops\": 1e308, \"lights\": [{\"strength\": 1e39}]}";
    ASSERT_TRUE(files::write_all(pa.work / "edit.json", text));
    open_photos(s, {a});
    PhotoEntry& p = s.photos[0];
    EXPECT_EQ(p.edit.stops, 7.0f);
    EXPECT_EQ(p.edit.lights.at(0).strength, 100.0f);
    EXPECT_TRUE(p.save_message.empty());
    // Reading changes nothing on disk; the first change saves the bounded values.
    autosave(s, 1.0, true);
    EXPECT_EQ(files::read_all(pa.work / "edit.json").value(), text);
    p.edit.lights.at(0).x = 0.25f;
    autosave(s, 2.0, true);
    Result<Edit> back = parse_edit(files::read_all(pa.work / "edit.json").value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stops, 7.0f);
    EXPECT_EQ(back->lights.at(0).strength, 100.0f);
}

TEST_F(Photos, RestoreWithNothingLeftOpensTheBrowser) {
    auto [tx, rx] = make_channel<RestoreUpdate>();
    s.restore_rx = std::move(rx);
    take_restore_update(s, RestoreUpdate{}, "", 1.0);
    EXPECT_EQ(ports.browser_opened, 1);
    EXPECT_EQ(load_session_from(ports.data), Session{});
}

TEST_F(Photos, RestoreSelectsTheSavedCurrentPhoto) {
    fs::path a = make_photo(tmp.path, "a.jpg"), b = make_photo(tmp.path, "b.jpg");
    s.saved_session.photos = {a.string(), b.string()};
    s.saved_session.current = b.string();
    RestoreUpdate u;
    u.present = {a.string(), b.string()};
    take_restore_update(s, u, "", 1.0);
    EXPECT_EQ(s.current, 1u);
}

TEST_F(Photos, CopyAndPasteCarryTheDistanceInFront) {
    fs::path a = make_photo(tmp.path, "a.jpg", true, true), b = make_photo(tmp.path, "b.jpg", true, true),
             c = make_photo(tmp.path, "c.jpg", true, true);
    open_photos(s, {a, b, c});
    ensure_current(s);
    // Copy does nothing while the photo is loading.
    add_lights(s.photos[0].edit, {light_at(0.5f, 3.5f)}, {});
    copy_lights(s);
    EXPECT_TRUE(s.clipboard_lights.empty());
    show(0, flat_copy(4.0f));
    copy_lights(s);
    EXPECT_EQ(s.status, "Copied 1 light");
    ASSERT_EQ(s.clipboard_lights.size(), 1u);
    EXPECT_FLOAT_EQ(*s.clipboard_lights[0].in_front, 0.5f);
    // Pasting onto the shown photo settles at once: a wall at 2 m gives z 1.5.
    select_photo(s, 1);
    show(1, flat_copy(2.0f));
    paste_lights(s);
    EXPECT_EQ(s.status, "Pasted onto 1 photo");
    ASSERT_EQ(s.photos[1].edit.lights.size(), 1u);
    EXPECT_FLOAT_EQ(s.photos[1].edit.lights[0].z, 1.5f);
    EXPECT_FALSE(s.photos[1].edit.lights[0].in_front);
    // A photo that is not shown keeps in_front until it is loaded; 0.55 m gives the floor 0.1.
    s.photos[1].selected = false;
    s.photos[2].selected = true;
    paste_lights(s);
    ASSERT_TRUE(s.photos[2].edit.lights[0].in_front);
    resolve_pasted_depths(s.photos[2], WorkingCopy{});  // no maps: stays
    EXPECT_TRUE(s.photos[2].edit.lights[0].in_front);
    s.photos[2].baseline = s.photos[2].edit;
    resolve_pasted_depths(s.photos[2], flat_copy(0.55f));
    EXPECT_FLOAT_EQ(s.photos[2].edit.lights[0].z, 0.1f);
    EXPECT_FALSE(s.photos[2].baseline.lights[0].in_front);
    EXPECT_FALSE(edit_eq(s.photos[2].saved, s.photos[2].edit));  // autosave writes it
}

TEST_F(Photos, PasteTargetsAreTheOpenSelectedElseTheCurrent) {
    std::vector<fs::path> ps;
    for (int i = 0; i < 3; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg"));
    open_photos(s, ps);
    EXPECT_TRUE(paste_targets(s).empty());
    paste_lights(s);
    EXPECT_EQ(s.status, "Pasted onto 0 photos");
    ensure_current(s);
    EXPECT_EQ(paste_targets(s), std::vector<std::size_t>{0});
    s.photos[0].selected = false;
    s.photos[1].selected = true;
    s.photos[2].selected = true;
    s.photos[2].closed = true;
    EXPECT_EQ(paste_targets(s), std::vector<std::size_t>{1});
}

TEST_F(Photos, ScreenshotWaitsOnlyForRealWork) {
    open_photos(s, {make_photo(tmp.path, "a.jpg")});
    ensure_current(s);
    EXPECT_TRUE(shot_busy(s));  // loading for display
    s.loading_for_display.reset();
    // The load failed: nothing is shown but nothing is in flight either.
    EXPECT_FALSE(shot_busy(s));
    s.photos[0].jobs = 1;
    EXPECT_TRUE(shot_busy(s));
}

}  // namespace
}  // namespace qm::testing
