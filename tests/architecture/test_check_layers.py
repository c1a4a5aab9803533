#!/usr/bin/env python3
"""The layer checks catch what they are for: each case plants one offence in a small tree
and expects exactly its line (and a clean tree passes)."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import check_layers  # noqa: E402

SCHEMA = "CREATE TABLE think_session (doc_id TEXT);\nCREATE TABLE job (job_id TEXT);\nCREATE TABLE orphan (x TEXT);\n"


def tree(files):
    root = Path(tempfile.mkdtemp())
    (root / "backend-monolith/src/db/migrations").mkdir(parents=True)
    (root / "backend-monolith/src/db/migrations/001.sql").write_text(SCHEMA)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


class Includes(unittest.TestCase):
    CASES = [
        ("clean", {"backend-monolith/src/routes/a.cpp": '#include "lumeth/backend/http/router.h"\n#include "lumeth/app/x.h"\n'}, []),
        ("domain up to backend", {"domain/src/a.cpp": '#include "lumeth/backend/services/notes.h"\n'},
         ["domain/src/a.cpp: domain must not include backend (lumeth/backend/services/notes.h)"]),
        ("providers up to indexing", {"providers-core/src/a.cpp": '#include "lumeth/indexing/cleanup.h"\n'},
         ["providers-core/src/a.cpp: providers must not include indexing (lumeth/indexing/cleanup.h)"]),
        ("indexing up to app", {"indexing-sqlite/src/a.cpp": '#include "lumeth/app/use_cases/x.h"\n'},
         ["indexing-sqlite/src/a.cpp: indexing must not include app (lumeth/app/use_cases/x.h)"]),
        ("app up to backend", {"app/include/lumeth/app/a.h": '#include "lumeth/backend/jobs/queue.h"\n'},
         ["app/include/lumeth/app/a.h: app must not include backend (lumeth/backend/jobs/queue.h)"]),
        ("backend up to desktop", {"backend-monolith/src/lib/a.cpp": '#include "lumeth/desktop/core/state.h"\n'},
         ["backend-monolith/src/lib/a.cpp: backend must not include desktop (lumeth/desktop/core/state.h)"]),
        ("a service sees HTTP", {"backend-monolith/src/services/a.cpp": '#include "lumeth/backend/http/message.h"\n'},
         ["backend-monolith/src/services/a.cpp: services, jobs, indexing and use cases must not include HTTP "
          "(lumeth/backend/http/message.h)"]),
        ("an include by folder", {"app/src/a.cpp": '#include "backend-monolith/src/services/notes.h"\n'},
         ["app/src/a.cpp: includes backend-monolith/src/services/notes.h by its folder, not by lumeth/<library>/"]),
    ]

    def test_cases(self):
        for name, files, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(check_layers.check_includes(tree(files)), expected)


class Tables(unittest.TestCase):
    CASES = [
        ("owner writes", {"backend-monolith/src/services/sessions/store.cpp": '"UPDATE think_session SET x = 1"'}, []),
        ("a read is no write", {"backend-monolith/src/jobs/backfill.cpp": '"SELECT * FROM think_session"'}, []),
        ("a comment is no write", {"backend-monolith/src/jobs/runner.cpp": "// UPDATE think_session when it fails\n"}, []),
        ("the schema's repairs", {"backend-monolith/src/db/migrate.cpp": '"DELETE FROM think_session"'}, []),
        ("the runner writes sessions", {"backend-monolith/src/jobs/runner.cpp": '"UPDATE think_session SET x = 1"'},
         ["backend-monolith/src/jobs/runner.cpp: writes think_session, owned by backend-monolith/src/services/sessions/"]),
        ("a route writes jobs", {"backend-monolith/src/routes/jobs.cpp": '"INSERT OR IGNORE INTO job VALUES (1)"'},
         ["backend-monolith/src/routes/jobs.cpp: writes job, owned by backend-monolith/src/jobs/queue.cpp, "
          "backend-monolith/src/jobs/runner.cpp"]),
        ("a table without owner", {"backend-monolith/src/services/x.cpp": '"DELETE FROM orphan"'},
         ["backend-monolith/src/services/x.cpp: writes orphan, which has no owner yet (add it to OWNERS)"]),
    ]

    def test_cases(self):
        for name, files, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(check_layers.check_tables(tree(files)), expected)


if __name__ == "__main__":
    unittest.main()
