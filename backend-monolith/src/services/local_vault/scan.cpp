/*
 * Mirrors a folder of Markdown files into the notes of a vault, with rows of local_vault_file_hash
 * tying a file's relative path to its note, content hash and modification time.
 * run_local_vault_scan loads the connection, claims it through its status column and later records
 * the outcome there; scan_local_vault settles the flavor and walks the folder. scan_walked_folder
 * then compares the walked files with their rows to create, update or skip notes, and only after
 * that removes rows whose files have vanished. That last step relies on the walk reporting the
 * places it could not read, since their files would otherwise look deleted.
 */
#include "lumeth/backend/services/local_vault/scan.h"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/local_vault/connections.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::local_vault {
namespace {

// Compared with one whole path component, ignoring ASCII case: "Logseq" is skipped, "logseq.md" is
// not. The names apply to files as well as folders.
constexpr std::array<std::string_view, 6> kSkippedNames = {".git", "logseq", "lumeth", ".trash", ".obsidian",
                                                           "node_modules"};

bool is_skipped_name(std::string_view name) {
    for (auto skipped : kSkippedNames)
        if (ascii_iequals(name, skipped)) return true;
    return false;
}

// Tests the components between slashes one by one: "/home/.git/x" gives "", "home", ".git" and
// stops there. The walk needs this only for its root, whose parents it never visits; below the
// root, testing the entry's own name is enough.
bool passes_through_skipped(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (is_skipped_name(part)) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// The dot may not come first, so a file named just ".md" does not count, while "a.MD" does and
// "a.md.txt" does not.
bool has_markdown_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && ascii_iequals(name.substr(dot + 1), "md");
}

// The text is stored in the hash row and later compared for equality, so its format has to stay
// stable: with another format, unchanged files would no longer match their rows and would have to
// be hashed again.
std::string mtime_text(const struct stat& st) {
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return format_rfc3339(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)));
}

// With folder "/v", the path "/v/a/b.md" gives "a/b.md" and "/v" itself gives "". That empty text
// matters: below_any takes it to cover the whole folder. The result is also the key of the hash
// row, so changing how it is formed would make known files look new and their old rows look stale.
std::string relative_to(std::string_view path, std::string_view folder) {
    if (path.starts_with(folder)) path.remove_prefix(folder.size());
    while (path.starts_with('/')) path.remove_prefix(1);
    return sanitize_utf8(path);
}

std::string os_error(int code) { return std::strerror(code); }

// The whole file, opened without following a link and only when it is a regular file.
struct FileRead {
    // May hold part of the file when error is set, so look at error first.
    std::string bytes;
    std::optional<std::string> error;  // "Failed to read ...", or the size refusal
};
FileRead read_file(const std::string& path) {
    FileRead out;
    // O_NOFOLLOW refuses a link that took the file's place after the walk. O_NONBLOCK keeps the
    // open from waiting for a writer if the path is now a named pipe; the regular file check below
    // then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.error = "Failed to read " + path + ": " + os_error(errno);
        return out;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they concern the same file that is read
    // afterwards.
    if (::fstat(fd, &st) != 0) {
        out.error = "Failed to read " + path + ": " + os_error(errno);
    } else if (!S_ISREG(st.st_mode)) {
        // fstat succeeded here and left no error code, so one is supplied for the message.
        out.error = "Failed to read " + path + ": " + os_error(EINVAL);
    } else if (st.st_size > kMaxImportBytes) {
        out.error = "File too large to import";
    } else {
        std::array<char, 65536> buffer;
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            // A signal interrupted the read before any data arrived; the file is still readable,
            // so try again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.error = "Failed to read " + path + ": " + os_error(errno);
                break;
            }
            if (n == 0) break;
            out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            // The file can grow after fstat, so the limit is checked again on what was really
            // read. At most one buffer beyond the limit is held in memory.
            if (static_cast<std::int64_t>(out.bytes.size()) > kMaxImportBytes) {
                out.error = "File too large to import";
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

// What the last successful import of a path recorded, joined with the state of its note.
// deleted_at comes from the joined document, so it is empty both for a note that is not deleted
// and when no document matches doc_id.
struct HashRow {
    std::string content_hash;
    std::optional<std::string> doc_id;
    std::optional<std::string> deleted_at;
    std::string file_mtime;
};

// Has three results to tell apart: an error when the database fails, an empty optional when the
// path has no row yet, and the row itself.
Result<std::optional<HashRow>, AppError> load_hash_row(db::Pool& pool, const std::string& connection_id,
                                                       const std::string& relative_path) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to load local vault hash row: ", conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT h.content_hash, h.doc_id, d.deleted_at, h.file_mtime FROM local_vault_file_hash h "
        "LEFT JOIN document d ON d.doc_id = h.doc_id WHERE h.connection_id = ? AND h.relative_path = ?");
    if (!stmt) return internal_error("Failed to load local vault hash row: ", stmt.error());
    stmt->bind_all(connection_id, relative_path);
    auto row = stmt->step();
    if (!row) return internal_error("Failed to load local vault hash row: ", row.error());
    if (!*row) return std::optional<HashRow>();
    return std::optional<HashRow>(HashRow{stmt->text(0), stmt->optional_text(1), stmt->optional_text(2), stmt->text(3)});
}

// Values are bound in the order of the column list, by both the create and the update path. The
// conflict target needs a unique key over connection_id and relative_path. On a conflict doc_id is
// replaced too, which is how a path moves on to a new note once its old one is deleted.
constexpr std::string_view kUpsertHashRow =
    "INSERT INTO local_vault_file_hash (connection_id, relative_path, content_hash, doc_id, file_mtime, wikilinks) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(connection_id, relative_path) DO UPDATE SET content_hash = "
    "excluded.content_hash, doc_id = excluded.doc_id, file_mtime = excluded.file_mtime, wikilinks = excluded.wikilinks";

// The inner join leaves out rows without a doc_id or without a matching document, so this can be
// less than the number of hash rows.
Result<std::int64_t, AppError> count_live_notes(db::Pool& pool, const std::string& connection_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to count local vault notes: ", conn.error());
    auto count = (*conn)->query_int(
        "SELECT COUNT(*) FROM local_vault_file_hash h JOIN document d ON d.doc_id = h.doc_id "
        "WHERE h.connection_id = ? AND d.deleted_at IS NULL",
        connection_id);
    if (!count) return internal_error("Failed to count local vault notes: ", count.error());
    return count->value_or(0);
}

// Tells whether a path lies at or under a place the walk failed on. The slash test keeps whole
// components apart: root "a" covers "a/b.md" but not "ab.md". An empty root covers everything, so
// one failure at the top of the folder, or one without a path, prevents all removals in that scan.
bool below_any(const std::string& relative_path, const std::vector<std::string>& unseen_roots) {
    for (const auto& root : unseen_roots) {
        if (root.empty()) return true;
        if (relative_path == root || (relative_path.starts_with(root) && relative_path.size() > root.size() &&
                                      relative_path[root.size()] == '/'))
            return true;
    }
    return false;
}

// A vanished file: its note soft-deleted with a DeleteDocument job, and its hash row
// deleted, in one transaction.
Result<void, AppError> forget_file(db::Pool& pool, const std::string& connection_id, const std::string& vault_id,
                                   const std::string& relative_path, const std::optional<std::string>& doc_id,
                                   const std::string& now) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to remove stale local vault hash row: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return internal_error("Failed to remove stale local vault hash row: ", tx.error());
    // A row without a doc_id has no note to delete, so only the row goes. Otherwise the job is
    // queued within the same transaction, so it is committed together with the deletion it belongs
    // to.
    if (doc_id) {
        if (auto deleted = notes::soft_delete_note_of_type(tx->conn(), VaultId(vault_id), DocId(*doc_id), "standard", now);
            !deleted)
            return internal_error("Failed to soft-delete removed local vault document: ", deleted.error());
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{*doc_id, vault_id}, vault_id));
    }
    if (auto gone = tx->conn().execute(
            "DELETE FROM local_vault_file_hash WHERE connection_id = ? AND relative_path = ?", connection_id,
            relative_path);
        !gone)
        return internal_error("Failed to remove stale local vault hash row: ", gone.error());
    if (auto done = tx->commit(); !done) return internal_error("Failed to remove stale local vault hash row: ", done.error());
    return {};
}

}  // namespace

// Errors become items of the result and do not end the walk, so that the caller can import what
// was readable and spare the rest. Entries come in no particular order, as fts_open gets no
// comparison function.
VaultWalk walk_markdown_files(const std::string& folder) {
    VaultWalk out;
    std::string root = folder;
    // fts_open wants writable strings and a null at the end of the list, hence the copy of the
    // folder's path.
    char* roots[] = {root.data(), nullptr};
    // FTS_PHYSICAL reports links below the root without following them, which also rules out
    // cycles through links; FTS_COMFOLLOW makes an exception for the root, so the vault folder
    // itself may be a link. FTS_NOCHDIR keeps the walk from changing the working directory, which
    // the whole process shares.
    FTS* fts = ::fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
    if (!fts) {
        // The empty path marks the whole folder as unseen.
        out.items.push_back(VaultWalkError{os_error(errno), ""});
        return out;
    }
    // fts_read returns null both at the end and on failure, and only errno tells the two apart. It
    // is therefore cleared here and after an entry is handled, so that an error left by some other
    // call is not taken for a failed walk.
    errno = 0;
    while (FTSENT* entry = ::fts_read(fts)) {
        // The second visit to a folder, after its contents; the first visit has already dealt with
        // it.
        if (entry->fts_info == FTS_DP) continue;
        const std::string path(entry->fts_path, entry->fts_pathlen);
        if (entry->fts_level == FTS_ROOTLEVEL) {
            // A vault folder that lies inside a skipped one, such as "/x/node_modules/notes",
            // yields no items at all.
            if (passes_through_skipped(path)) {
                ::fts_set(fts, entry, FTS_SKIP);
                continue;
            }
        } else {
            if (is_skipped_name(std::string_view(entry->fts_name, entry->fts_namelen))) {
                // Only a folder on its first visit has contents to prune. The entry is dropped in
                // either case, so an unreadable skipped folder is not reported as an error.
                if (entry->fts_info == FTS_D) ::fts_set(fts, entry, FTS_SKIP);
                continue;
            }
        }
        switch (entry->fts_info) {
            case FTS_DNR:
            case FTS_ERR:
            case FTS_NS:
                // The relative path goes along with the message so that the rows at or below this
                // place are not taken for vanished files.
                out.items.push_back(VaultWalkError{
                    "IO error for operation on " + sanitize_utf8(path) + ": " + os_error(entry->fts_errno),
                    relative_to(path, folder)});
                break;
            case FTS_F:
                // A name that is not valid UTF-8 is passed over without an error item. The time
                // comes from the stat data fts already holds, taken before the file is read.
                if (has_markdown_extension(std::string_view(entry->fts_name, entry->fts_namelen)) &&
                    is_valid_utf8(std::string_view(entry->fts_name, entry->fts_namelen)))
                    out.items.push_back(VaultFileEntry{path, relative_to(path, folder), mtime_text(*entry->fts_statp)});
                break;
            // Links end up here because of FTS_PHYSICAL, as do folders on their first visit: they
            // give no item themselves, and the next reads descend into them.
            default:
                break;
        }
        errno = 0;
    }
    if (errno != 0) out.items.push_back(VaultWalkError{os_error(errno), ""});
    ::fts_close(fts);
    return out;
}

// Taken over the raw bytes, before any UTF-8 repair, so the hash depends on the file alone and not
// on how its text is cleaned up.
std::string hash_file_content(std::string_view bytes) { return sha256_hex(bytes); }

// An absent last_scan_at keeps the stored one through COALESCE, whereas an absent error_message
// clears the old message. The number of changed rows is not looked at, so an unknown connection_id
// is not an error here.
Result<void, AppError> update_local_vault_status(db::Pool& pool, const std::string& connection_id,
                                                 const std::string& status, std::int64_t note_count,
                                                 const std::optional<std::string>& error_message,
                                                 const std::optional<std::string>& last_scan_at) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to update local vault connection status: ", conn.error());
    auto done = (*conn)->execute(
        "UPDATE local_vault_connection SET status = ?, note_count = ?, error_message = ?, "
        "last_scan_at = COALESCE(?, last_scan_at) WHERE connection_id = ?",
        status, note_count, error_message, last_scan_at, connection_id);
    if (!done) return internal_error("Failed to update local vault connection status: ", done.error());
    return {};
}

// The note and its hash row are committed together. A note saved without its row would be unknown
// to the next scan, which would then create it a second time.
Result<std::string, AppError> create_local_vault_note(db::Pool& pool, const std::string& connection_id,
                                                      const std::string& vault_id, const std::string& relative_path,
                                                      const std::string& file_mtime, const std::string& content_hash,
                                                      const ParsedNote& note) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to begin local vault transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return internal_error("Failed to begin local vault transaction: ", tx.error());
    auto created = TRY(notes::create_note(*tx, VaultId(vault_id),
                                          notes::CreateNoteInput{.title = note.title,
                                                          .body = note.body,
                                                          .tags = note.tags,
                                                          .source_type = std::string("local_vault")}));
    // An upsert, because the path may already have a row whose note was deleted.
    if (auto row = tx->conn().execute(kUpsertHashRow, connection_id, relative_path, content_hash, created.note_id,
                                      file_mtime, wikilinks_json(note.wikilinks));
        !row)
        return internal_error("Failed to persist local vault hash row: ", row.error());
    if (auto done = tx->commit(); !done) return internal_error("Failed to commit local vault transaction: ", done.error());
    return created.note_id;
}

// Most failures come back as an outcome, not as an error, so that one bad note does not end the
// scan; only a failed re-creation is returned as an error. The hash row is written after the note,
// and if that fails the row keeps its old hash and time, so the next scan sees the file as changed
// and applies it again.
Result<NoteUpdateOutcome, AppError> update_local_vault_note(db::Pool& pool, const std::string& connection_id,
                                                            const std::string& vault_id, const std::string& doc_id,
                                                            const std::string& relative_path,
                                                            const std::string& file_mtime,
                                                            const std::string& content_hash, const ParsedNote& note) {
    using Kind = NoteUpdateOutcome::Kind;
    auto updated = notes::update_note(pool, VaultId(vault_id), DocId(doc_id),
                                      notes::UpdateNoteInput{.body = note.body, .tags = note.tags, .title = note.title});
    if (!updated) {
        // The row names a note that no longer exists. Creating it anew also points the row at the
        // new note.
        if (updated.error().kind() == AppError::Kind::NotFound) {
            TRY(create_local_vault_note(pool, connection_id, vault_id, relative_path, file_mtime, content_hash, note));
            return NoteUpdateOutcome{Kind::Created, {}};
        }
        // The hash row is left alone, so the file still differs from it and is tried again by the
        // next scan.
        return NoteUpdateOutcome{Kind::NotUpdated, updated.error().display()};
    }
    auto conn = pool.acquire();
    // A failed acquire is turned into the same result type as a failed statement, so the one check
    // below covers both.
    db::DbResult<std::int64_t> row = conn ? (*conn)->execute(kUpsertHashRow, connection_id, relative_path, content_hash,
                                                             doc_id, file_mtime, wikilinks_json(note.wikilinks))
                                          : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
    if (!row)
        return NoteUpdateOutcome{Kind::UpdatedHashRowFailed,
                                 "Hash upsert failed for " + relative_path + ": " + row.error().message};
    return NoteUpdateOutcome{Kind::Updated, {}};
}

Result<ScanSummary, AppError> scan_local_vault(db::Pool& pool, const std::string& connection_id,
                                               const std::string& vault_path, const std::string& vault_id,
                                               const std::string& vault_flavor, std::stop_token stop) {
    // " Logseq " is accepted as "logseq"; an empty or unknown value leads to detection from the
    // folder. Only "logseq" changes how files are parsed.
    std::string flavor = ascii_lower(trim_white_space(vault_flavor));
    if (flavor != "obsidian" && flavor != "logseq" && flavor != "plain") flavor = detect_vault_flavor(vault_path);
    // The walk takes no stop token, so this is the last chance to stop before it has gone through
    // the whole folder.
    if (stop.stop_requested()) return std::unexpected(AppError::service_unavailable("Scan interrupted by shutdown"));
    return scan_walked_folder(pool, connection_id, vault_id, flavor == "logseq", walk_markdown_files(vault_path), stop);
}

Result<ScanSummary, AppError> scan_walked_folder(db::Pool& pool, const std::string& connection_id,
                                                 const std::string& vault_id, bool logseq, const VaultWalk& walk,
                                                 std::stop_token stop) {
    // Walk errors do not count as files: a folder that gave nothing but errors is treated like an
    // empty one.
    const bool found_markdown = std::ranges::any_of(
        walk.items, [](const VaultWalkItem& item) { return std::holds_alternative<VaultFileEntry>(item); });
    if (!found_markdown) {
        // An unmounted drive shows an empty mount point, or one that holds only what was put
        // there since (an export, an editor's settings): no reason to drop every note.
        auto conn = pool.acquire();
        if (!conn) return internal_error("Failed to list stale local vault rows: ", conn.error());
        auto rows = (*conn)->query_int("SELECT COUNT(*) FROM local_vault_file_hash WHERE connection_id = ?", connection_id);
        if (!rows) return internal_error("Failed to list stale local vault rows: ", rows.error());
        // Without rows there is nothing to lose, so the first scan of an empty folder goes on and
        // succeeds with no notes.
        if (rows->value_or(0) > 0)
            return std::unexpected(AppError::bad_request("Vault folder is empty; is the drive mounted?"));
    }

    ScanSummary summary;
    std::unordered_set<std::string> seen;
    std::vector<std::string> unseen_roots;
    // Records a problem with one file while the scan carries on. Problems add up in failed, but
    // only the latest message is kept.
    auto fail = [&summary](std::string message) {
        ++summary.failed;
        summary.last_error = std::move(message);
    };

    for (const auto& item : walk.items) {
        // Files are committed one by one, so what was imported before the stop stays, and the
        // removal of stale rows is not reached. The next scan picks up the rest.
        if (stop.stop_requested())
            return std::unexpected(AppError::service_unavailable("Scan interrupted by shutdown"));
        if (const auto* error = std::get_if<VaultWalkError>(&item)) {
            unseen_roots.push_back(error->relative_path);
            fail(error->message);
            continue;
        }
        const auto& file = std::get<VaultFileEntry>(item);
        // Noted before the file is read: a file that exists but cannot be read must not look
        // vanished further down, or its note would be deleted.
        seen.insert(file.relative_path);
        FileRead read = read_file(file.path);
        if (read.error) {
            fail(*read.error);
            continue;
        }
        const auto row = TRY(load_hash_row(pool, connection_id, file.relative_path));
        // False for a path without a row, a row without a note, and a note that was deleted. All
        // three lead to a new note, so a note deleted while its file remains comes back with the
        // next scan.
        const bool live = row && row->doc_id && !row->deleted_at;
        // The same time as recorded counts as unchanged, without a look at the hash.
        if (live && row->file_mtime == file.mtime) continue;

        const std::string text = sanitize_utf8(read.bytes);
        const ParsedNote note = parse_markdown_note(file.relative_path, text, logseq);
        const std::string digest = hash_file_content(read.bytes);
        if (!live) {
            TRY(create_local_vault_note(pool, connection_id, vault_id, file.relative_path, file.mtime, digest, note));
            ++summary.created;
            continue;
        }
        // The file was touched but its content is the same. Recording the new time lets the next
        // scan stop at the time check above, and the note is not rewritten.
        if (row->content_hash == digest) {
            auto conn = pool.acquire();
            db::DbResult<std::int64_t> done =
                conn ? (*conn)->execute(
                           "UPDATE local_vault_file_hash SET file_mtime = ? WHERE connection_id = ? AND relative_path = ?",
                           file.mtime, connection_id, file.relative_path)
                     : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
            if (!done)
                fail("Failed to refresh local vault hash mtime for " + file.relative_path + ": " + done.error().message);
            continue;
        }
        const auto outcome = TRY(update_local_vault_note(pool, connection_id, vault_id, *row->doc_id,
                                                         file.relative_path, file.mtime, digest, note));
        switch (outcome.kind) {
            case NoteUpdateOutcome::Kind::Updated:
                ++summary.updated;
                break;
            // Counts as both updated and failed: the note did change, so the reindex below is
            // still due, but the connection ends up showing the error.
            case NoteUpdateOutcome::Kind::UpdatedHashRowFailed:
                ++summary.updated;
                fail(outcome.message);
                break;
            case NoteUpdateOutcome::Kind::Created:
                ++summary.created;
                break;
            case NoteUpdateOutcome::Kind::NotUpdated:
                fail(outcome.message);
                break;
        }
    }

    // Files no longer in the folder; those below a folder the walk could not read stay.
    std::vector<std::pair<std::string, std::optional<std::string>>> stale;
    {
        // Stale rows are collected first and removed after this block, so the reading statement
        // and its connection are out of scope before forget_file opens its write transactions.
        auto conn = pool.acquire();
        if (!conn) return internal_error("Failed to list stale local vault rows: ", conn.error());
        auto stmt = (*conn)->prepare("SELECT relative_path, doc_id FROM local_vault_file_hash WHERE connection_id = ?");
        if (!stmt) return internal_error("Failed to list stale local vault rows: ", stmt.error());
        stmt->bind_all(connection_id);
        while (true) {
            auto step = stmt->step();
            if (!step) return internal_error("Failed to list stale local vault rows: ", step.error());
            if (!*step) break;
            std::string relative_path = stmt->text(0);
            if (seen.contains(relative_path) || below_any(relative_path, unseen_roots)) continue;
            stale.emplace_back(std::move(relative_path), stmt->optional_text(1));
        }
    }
    const std::string now = now_rfc3339();
    // Each removal has its own transaction. If one fails the scan ends there, the earlier ones
    // stand, and the remaining rows are found stale again next time.
    for (const auto& [relative_path, doc_id] : stale)
        TRY(forget_file(pool, connection_id, vault_id, relative_path, doc_id, now));

    // Counted after the removals, and over all live notes of the connection, including those this
    // scan left untouched.
    summary.note_count = TRY(count_live_notes(pool, connection_id));
    summary.finished_at = now_rfc3339();
    // Removals alone queue no reindex, as forget_file has queued a DeleteDocument job for each
    // note it deleted. The result is ignored because the notes are already committed and the scan
    // itself has succeeded.
    if (summary.created + summary.updated > 0) (void)jobs::enqueue_job(pool, jobs::ReindexVault{vault_id}, vault_id);
    return summary;
}

// Returns not found for an unknown connection, bad request when the folder is gone, and conflict
// while another scan holds the connection; otherwise the scan's own result decides.
Result<void, AppError> run_local_vault_scan(db::Pool& pool, const std::string& connection_id, std::stop_token stop) {
    std::string vault_path, vault_id, vault_flavor;
    {
        auto conn = pool.acquire();
        if (!conn) return internal_error("Failed to load local vault connection: ", conn.error());
        auto stmt = (*conn)->prepare(
            "SELECT vault_path, vault_id, vault_flavor FROM local_vault_connection WHERE connection_id = ? LIMIT 1");
        if (!stmt) return internal_error("Failed to load local vault connection: ", stmt.error());
        stmt->bind_all(connection_id);
        auto row = stmt->step();
        if (!row) return internal_error("Failed to load local vault connection: ", row.error());
        if (!*row) return std::unexpected(AppError::not_found("Local vault connection not found: " + connection_id));
        vault_path = stmt->text(0);
        vault_id = stmt->text(1);
        vault_flavor = stmt->text(2);
    }

    struct stat st {};
    // stat follows links, so a link to a folder passes here just as the walk accepts it as its
    // root.
    if (::stat(vault_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        (void)update_local_vault_status(pool, connection_id, "error", 0, std::string("Vault path is no longer available"),
                                        now_rfc3339());
        return std::unexpected(AppError::bad_request("Vault path is not available: " + vault_path));
    }

    {
        auto conn = pool.acquire();
        if (!conn) return internal_error("Failed to start scan: ", conn.error());
        // The condition and the change are one statement, so of two callers at the same moment
        // only one changes the row; the other gets 0 rows and a conflict. From here on the status
        // has to be set again on the way out, on failure too, or later scans would keep being
        // refused.
        auto claimed = (*conn)->execute(
            "UPDATE local_vault_connection SET status = 'scanning', error_message = NULL "
            "WHERE connection_id = ? AND status != 'scanning'",
            connection_id);
        if (!claimed) return internal_error("Failed to start scan: ", claimed.error());
        if (*claimed == 0) return std::unexpected(AppError::conflict("Scan already in progress"));
    }

    auto summary = scan_local_vault(pool, connection_id, vault_path, vault_id, vault_flavor, stop);
    if (!summary) {
        // The notes of the folder stay: the row shows how many there are.
        const std::int64_t live = count_live_notes(pool, connection_id).value_or(0);
        (void)update_local_vault_status(pool, connection_id, "error", live, summary.error().display(), now_rfc3339());
        return std::unexpected(summary.error());
    }
    (void)update_local_vault_status(pool, connection_id, summary->failed == 0 ? "idle" : "error", summary->note_count,
                                    summary->last_error, summary->finished_at);
    // Single files that failed do not make the call fail: they show only in the connection's
    // status "error" and its last message.
    return {};
}

}  // namespace lumeth::local_vault
