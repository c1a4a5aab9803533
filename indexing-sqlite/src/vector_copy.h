// The writes of the search index tables (internal to lumeth_indexing). Each runs inside
// the caller's transaction, right beside its write of chunk_vectors, and hands the change
// to the in-memory index of the database file, which applies it when that transaction
// commits (and forgets it when it rolls back). Until an index has created the tables in
// the database, they are left alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lumeth/base/sqlite.h"

namespace lumeth::indexing::detail {

// The fields of one chunk_vectors row.
struct VectorCopy {
    std::string chunk_id;
    std::string doc_version_id;
    std::string vault_id;
    std::string doc_type;
    std::string language_code;
    std::string project_id;
    std::string text;
};

// A vector as the tables hold it: the bytes of the vector padded to the index width, and its
// code. Made before a write transaction, so that the work stays out of it.
struct EncodedVector {
    std::string blob;
    std::string code;
};
EncodedVector encode_for_index(std::span<const float> embedding);

// Whether an index has made its tables in this database. Asked once per write transaction:
// no one else can make them while it holds the write lock.
db::DbResult<bool> has_index_tables(db::Connection& conn);

// After an insert into chunk_vectors: its code and copy under the same rowid.
db::DbResult<void> insert_vector_copy(db::Connection& conn, std::int64_t rowid, const VectorCopy& row,
                                      std::span<const float> embedding);
// The same with the vector encoded already, for a writer that found the tables present.
db::DbResult<void> insert_encoded_vector_copy(db::Connection& conn, std::int64_t rowid, const VectorCopy& row,
                                              const EncodedVector& vector);
// After a delete from chunk_vectors.
db::DbResult<void> delete_vector_copy(db::Connection& conn, std::int64_t rowid);
// After chunk_vectors.project_id of the row changed.
db::DbResult<void> update_vector_copy_project(db::Connection& conn, std::int64_t rowid, const std::string& project_id);

}  // namespace lumeth::indexing::detail
