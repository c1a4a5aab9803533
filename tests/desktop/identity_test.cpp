// The data directory, the secret files and the local identity on real files and a real
// SQLite database with all migrations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/desktop/core/app_data.h"
#include "lumeth/desktop/core/identity.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/json.h"
#include "support/temp_dir.h"

namespace lumeth::desktop {
namespace {

using testing::TempDir;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing the
// result with non-empty text also fails when the file is missing.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole contents but keeps the permission bits of a file that already exists. Tests
// that need other bits set them with a separate chmod afterwards.
void put(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}
// Returns only the nine permission bits, so the values compare directly with octal modes such as
// 0600. The zeroed struct makes a missing path read as 0, which matches none of the expected
// modes.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Decodes the middle one of the three dot-separated parts without checking the signature. For
// "aa.bbb.cc" the dots are at 2 and 6, so substr(3, 3) yields "bbb". The token must be well
// formed, because both decoding results are dereferenced directly.
Json token_claims(const std::string& token) {
    const auto first = token.find('.'), second = token.find('.', first + 1);
    return *parse_json(*base64url_decode(token.substr(first + 1, second - first - 1)));
}

// Runs a query that yields a single integer. A query without a value gives -1, which no COUNT(*)
// can equal, so it cannot pass for a real count.
std::int64_t count(db::Pool& pool, const char* sql) {
    auto conn = pool.acquire();
    return (*conn)->query_int(sql).value().value_or(-1);
}

// Capturing starts with the object and ends in text(), not in a destructor. Call text() exactly
// once, and before any ASSERT that may leave the test, because gtest keeps a single stderr capture
// for the whole process.
class CapturedStderr {
public:
    CapturedStderr() { ::testing::internal::CaptureStderr(); }
    std::string text() { return ::testing::internal::GetCapturedStderr(); }
};

TEST(DataDir, IsCreatedPrivateAndTightenedWhenItExists) {
    TempDir tmp;
    // Neither "a" nor "b" exists yet, so the call has to create the parent as well.
    const auto dir = tmp.path() / "a" / "b";
    ASSERT_TRUE(prepare_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(prepare_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // A regular file stands where a parent directory is needed. Creation then fails whatever
    // rights the test's user has, which removing write permission would not ensure for root.
    put(tmp.path() / "file", "x");
    auto failed = prepare_data_dir(tmp.path() / "file" / "sub");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to create app data dir");
}

TEST(DataDir, FollowsTheXdgBaseDirectories) {
    // The environment belongs to the whole test process, so both variables are put back at the end
    // for the tests that follow.
    const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(resolve_app_data_dir("io.lumethlabs.lumeth").value(), "/data/home/io.lumethlabs.lumeth");
    // A relative XDG_DATA_HOME must be ignored as if it were unset, which leads to .local/share
    // below HOME.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(resolve_app_data_dir("io.lumethlabs.lumeth").value(), "/home/someone/.local/share/io.lumethlabs.lumeth");
    if (saved_xdg.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(StartupLock, IsExclusiveAndBelongsToTheOpenFile) {
    TempDir tmp;
    bool held = false;
    auto first = acquire_startup_lock(tmp.path(), &held);
    ASSERT_TRUE(first);
    EXPECT_FALSE(held);
    // This attempt comes from the same process and still has to fail: the lock goes with the open
    // file, not with the process. `held` tells a lock taken by someone else apart from other
    // failures.
    auto second = acquire_startup_lock(tmp.path(), &held);
    ASSERT_FALSE(second);
    EXPECT_TRUE(held);
    first->reset();  // closing the file releases the lock; the file itself stays
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / kStartupLockFile));
    EXPECT_TRUE(acquire_startup_lock(tmp.path(), &held));
}

TEST(Secrets, AreCreatedPrivateAndReadBackWithoutWhitespace) {
    TempDir tmp;
    auto created = read_or_create_secret(tmp.path(), kJwtSecretFile, kJwtSecretLabel);
    ASSERT_TRUE(created);
    // The secret is a prefix followed by a version 4 UUID: the 4 opens the third group and one of
    // 8, 9, a or b opens the fourth. The prefix has 8 characters and the UUID 36, hence the size
    // of 44 below.
    EXPECT_TRUE(std::regex_match(*created, std::regex("desktop-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(created->size(), 44u);
    EXPECT_EQ(slurp(tmp.path() / kJwtSecretFile), *created);
    EXPECT_EQ(mode_of(tmp.path() / kJwtSecretFile), 0600u);

    // The trailing newline must be dropped from the returned value while the file keeps it.
    // Together with the looser mode set next, this separates tightening the permissions from
    // rewriting the contents.
    put(tmp.path() / kJwtSecretFile, *created + "\n");
    ::chmod((tmp.path() / kJwtSecretFile).c_str(), 0644);
    EXPECT_EQ(read_or_create_secret(tmp.path(), kJwtSecretFile, kJwtSecretLabel).value(), *created);
    EXPECT_EQ(slurp(tmp.path() / kJwtSecretFile), *created + "\n");  // not rewritten
    EXPECT_EQ(mode_of(tmp.path() / kJwtSecretFile), 0600u);          // but tightened
}

TEST(DatabaseFiles, AreCreatedPrivateAndTightenedWhenTheyExist) {
    struct Case {
        const char* name;
        bool left_readable;  // an earlier start left the three files readable by all
    };
    // The second case matters because files that already exist keep their old mode when they are
    // merely opened, so correct creation alone would not make them private.
    const Case cases[] = {{"fresh directory", false}, {"files left readable", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.left_readable) {
            // In write-ahead mode SQLite keeps a log and a shared index beside the database, named
            // with these suffixes. They hold or describe the same data, so they need the same
            // mode.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const auto file = tmp.path() / (std::string(kDatabaseFile) + suffix);
                // SQLite takes an empty file for a new database, so the migrations can still run
                // over it.
                put(file, "");
                ::chmod(file.c_str(), 0644);
            }
        }
        auto env = prepare_backend_environment(tmp.path());
        ASSERT_TRUE(env) << env.error().chain();
        // A write, so that the log and its index are in use.
        ASSERT_TRUE((*env->pool->acquire())->exec("CREATE TABLE probe (v TEXT); INSERT INTO probe VALUES ('x')"));
        // The modes are checked while the pool is open, because SQLite normally deletes the log
        // and the index when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const auto file = tmp.path() / (std::string(kDatabaseFile) + suffix);
            ASSERT_TRUE(std::filesystem::exists(file)) << file;
            EXPECT_EQ(mode_of(file), 0600u) << file;
        }
        env->pool->close();
    }
}

TEST(Secrets, BlankFilesAreReplacedSilently) {
    TempDir tmp;
    // Only whitespace remains, so trimming leaves nothing. That counts as having no secret, not as
    // a read failure, and therefore no message is expected.
    put(tmp.path() / kJwtSecretFile, "  \n\t ");
    CapturedStderr err;
    auto secret = read_or_create_secret(tmp.path(), kJwtSecretFile, kJwtSecretLabel);
    EXPECT_EQ(err.text(), "");
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->starts_with("desktop-"));
    EXPECT_EQ(slurp(tmp.path() / kJwtSecretFile), *secret);
}

TEST(Secrets, AnUnreadableSigningSecretIsRegeneratedButAnUnreadableEncryptionSecretStops) {
    TempDir tmp;
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so reading either file as text fails
    // although the file itself can be opened.
    put(tmp.path() / kJwtSecretFile, "desktop-\xff\xfe");
    put(tmp.path() / kEncryptionSecretFile, "desktop-\xff\xfe");
    CapturedStderr err;
    auto jwt = read_or_create_secret(tmp.path(), kJwtSecretFile, kJwtSecretLabel);
    // Fetched before the first ASSERT, so that the capture has ended even if the test returns
    // there.
    const std::string lines = err.text();
    ASSERT_TRUE(jwt);
    EXPECT_EQ(lines, "[desktop] failed to read existing desktop JWT secret at " + (tmp.path() / kJwtSecretFile).string() +
                         ": stream did not contain valid UTF-8; regenerating\n");
    EXPECT_EQ(slurp(tmp.path() / kJwtSecretFile), *jwt);

    // The last argument turns the same read failure from a regeneration into an error. A new
    // signing secret only invalidates earlier tokens, but a new encryption secret would make
    // stored data undecryptable.
    auto encryption = read_or_create_secret(tmp.path(), kEncryptionSecretFile, kEncryptionSecretLabel, true);
    ASSERT_FALSE(encryption);
    EXPECT_EQ(encryption.error().message(),
              "Failed to read existing desktop encryption secret at " + (tmp.path() / kEncryptionSecretFile).string());
    EXPECT_EQ(slurp(tmp.path() / kEncryptionSecretFile), "desktop-\xff\xfe");  // kept: stored keys stay decryptable
}

TEST(Secrets, AnUnwritableFileReportsTheLabelAndThePath) {
    TempDir tmp;
    // Opening a directory for writing fails for every user, root included, so the result does not
    // depend on who runs the tests.
    std::filesystem::create_directory(tmp.path() / kJwtSecretFile);  // a directory where the file belongs
    CapturedStderr err;
    auto secret = read_or_create_secret(tmp.path(), kJwtSecretFile, kJwtSecretLabel);
    (void)err.text();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(), "Failed to persist desktop JWT secret");
    // The outer message carries the label and the cause carries the path. This must be an ASSERT,
    // since the next line dereferences the cause.
    ASSERT_NE(secret.error().cause(), nullptr);
    EXPECT_EQ(secret.error().cause()->message(), "Failed to open secret file at " + (tmp.path() / kJwtSecretFile).string());
}

// Gives each test its own directory and its own migrated database, so every test starts without a
// user or an id file.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = db::open_pool_with_retry((tmp.path() / kDatabaseFile).string());
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_ = *pool;
    }
    // Declared before the pool, so it is destroyed after it: the fixture lets go of its pool
    // handle before the directory is removed.
    TempDir tmp;
    db::PoolHandle pool_;
};

TEST_F(IdentityTest, TheFirstStartCreatesTheUserItsVaultAndTheIdFile) {
    auto token = mint_desktop_token(*pool_, tmp.path(), "secret-1");
    ASSERT_TRUE(token) << token.error().chain();
    const Json claims = token_claims(*token);
    const std::string id = slurp(tmp.path() / kUserIdFile);
    EXPECT_EQ(id.size(), 36u);
    // The id file holds exactly the token's subject, with no newline after it.
    EXPECT_EQ(claims["sub"], id);
    // The address is built from hex digits and lies under .invalid, a top-level domain reserved
    // never to resolve, so no mail can reach it.
    EXPECT_TRUE(std::regex_match(claims["email"].get<std::string>(),
                                 std::regex("desktop\\+[0-9a-f]{8}-[0-9a-f]{3}@lumeth\\.invalid")));
    // One year: 365 days of 86,400 seconds make 31,536,000.
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 31'536'000);
    EXPECT_TRUE(auth::decode_claims(*token, "secret-1").has_value());

    auto conn = pool_->acquire();
    // The inner joins yield a row only if the user, the vault and the membership linking them were
    // all stored.
    auto row = (*conn)->prepare(
        "SELECT u.display_name, u.preferred_language, u.onboarding_completed, u.password_hash, u.created_at, "
        "u.updated_at, v.name, uv.role, v.created_at FROM user u JOIN user_vault uv ON uv.user_id = u.user_id "
        "JOIN vault v ON v.vault_id = uv.vault_id WHERE u.user_id = ?");
    ASSERT_TRUE(row);
    row->bind(1, id);
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->text(0), "Desktop User");
    EXPECT_EQ(row->text(1), "en");
    EXPECT_EQ(row->int64(2), 0);
    EXPECT_TRUE(row->text(3).starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(row->text(4).ends_with("+00:00"));
    // Equal texts here and for the vault below show that a single timestamp was used for all these
    // rows.
    EXPECT_EQ(row->text(4), row->text(5));
    EXPECT_EQ(row->text(6), "Personal");
    EXPECT_EQ(row->text(7), "owner");
    EXPECT_EQ(row->text(8), row->text(4));
}

TEST_F(IdentityTest, LaterStartsFindTheSameUserWithoutWritingRows) {
    auto first = mint_desktop_token(*pool_, tmp.path(), "s");
    ASSERT_TRUE(first);
    // The added newline must be trimmed before the lookup. Otherwise the id would match no user.
    put(tmp.path() / kUserIdFile, slurp(tmp.path() / kUserIdFile) + "\n");  // hand-edited
    auto second = mint_desktop_token(*pool_, tmp.path(), "s");
    ASSERT_TRUE(second);
    EXPECT_EQ(token_claims(*first)["sub"], token_claims(*second)["sub"]);
    EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM user"), 1);
    EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM vault"), 1);
}

TEST_F(IdentityTest, AMissingEmptyOrStaleIdFileFindsTheLocalUserByItsEmail) {
    ASSERT_TRUE(mint_desktop_token(*pool_, tmp.path(), "s"));
    const std::string id = slurp(tmp.path() / kUserIdFile);
    // Each case damages the id file left by the previous round. The write-back checked below is
    // thus also what restores the starting state for the next case.
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(tmp.path() / kUserIdFile); }},
        {"empty", [&] { put(tmp.path() / kUserIdFile, " \n"); }},
        {"stale", [&] { put(tmp.path() / kUserIdFile, "00000000-0000-4000-8000-000000000000"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto token = mint_desktop_token(*pool_, tmp.path(), "s");
        ASSERT_TRUE(token) << token.error().chain();
        // `id` was read before any damage, so this shows that the original user was found again
        // and not replaced by a new one with an equal row count.
        EXPECT_EQ(token_claims(*token)["sub"], id);
        EXPECT_EQ(slurp(tmp.path() / kUserIdFile), id);  // written back
        EXPECT_EQ(count(*pool_, "SELECT COUNT(*) FROM user"), 1);
    }
}

TEST_F(IdentityTest, AStaleIdWithoutAnyLocalUserCreatesANewOne) {
    // The database is still empty, so neither the id nor a search by email can find a user. The
    // unknown id must not be adopted for the new one.
    put(tmp.path() / kUserIdFile, "00000000-0000-4000-8000-000000000000");
    auto token = mint_desktop_token(*pool_, tmp.path(), "s");
    ASSERT_TRUE(token);
    const std::string id = slurp(tmp.path() / kUserIdFile);
    EXPECT_NE(id, "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(token_claims(*token)["sub"], id);
}

TEST_F(IdentityTest, AnUnreadableIdFileIsAnError) {
    // Unlike a missing or empty file, one that is not valid UTF-8 stops the start. No token is
    // minted and no search by email takes its place.
    put(tmp.path() / kUserIdFile, "\xff");
    auto token = mint_desktop_token(*pool_, tmp.path(), "s");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "Failed to read desktop user id at " + (tmp.path() / kUserIdFile).string());
}

}  // namespace
}  // namespace lumeth::desktop
