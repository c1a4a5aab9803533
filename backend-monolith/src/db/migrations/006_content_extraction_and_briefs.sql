-- Sources: the items a user brings in from outside (web pages, posts, videos, uploaded
-- files). One row per source document, beside its `document` row of type 'source'; the
-- extracted text lives in the document's versions.
CREATE TABLE source (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    source_type TEXT NOT NULL CHECK (source_type IN ('web', 'file', 'audio', 'video', 'image')),
    url TEXT,
    file_path TEXT,
    file_name TEXT,
    mime_type TEXT,
    file_size_bytes INTEGER,
    title TEXT,
    description TEXT,
    extraction_status TEXT DEFAULT 'pending',
    extraction_error TEXT,
    language_code TEXT DEFAULT 'en'
);
