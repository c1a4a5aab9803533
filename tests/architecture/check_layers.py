#!/usr/bin/env python3
"""Checks the seams between the libraries and the areas of the backend.

  includes  every #include of the libraries points down the layers (or sideways inside a
            library), never up; services, jobs, indexing and use cases include nothing of HTTP
  tables    every table is written (INSERT, REPLACE, UPDATE, DELETE) only in its owner's files

Usage: check_layers.py ROOT [includes|tables|all]. Prints each offence and exits 1 when
there is one; exits 0 on a clean tree.
"""
import re
import sys
from pathlib import Path

# The libraries, by source folder and by the name their headers live under.
LIBRARIES = {
    "base": "base",
    "domain": "domain",
    "indexing-sqlite": "indexing",
    "providers-core": "providers",
    "app": "app",
    "backend-monolith": "backend",
    "desktop": "desktop",
}

# What each library may include besides itself.
ALLOWED = {
    "base": set(),
    "domain": {"base"},
    "indexing": {"base", "domain"},
    "providers": {"base", "domain"},
    "app": {"base", "domain"},
    "backend": {"base", "domain", "indexing", "providers", "app"},
    "desktop": {"base", "domain", "indexing", "providers", "app", "backend"},
}

# Files of the backend that must not see HTTP (services, jobs), by path fragment.
NO_HTTP = ("/services/", "/jobs/")

# The owner of each table: path prefixes (from the root) of the only files that write it.
# The schema's own repairs (the migration runner) may touch any table.
BACKEND = "backend-monolith/src/"
BACKEND_H = "backend-monolith/include/lumeth/backend/"
OWNERS = {
    ("user", "vault", "user_vault"): [BACKEND + "services/accounts.cpp", BACKEND + "services/vault_access.cpp"],
    ("feature_flag",): [BACKEND + "services/feature_flags.cpp"],
    ("document", "document_version"): [BACKEND + "services/documents.cpp", BACKEND + "services/notes.cpp"],
    ("note",): [BACKEND + "services/notes.cpp"],
    ("project",): [BACKEND + "services/projects.cpp"],
    ("anchor",): [BACKEND + "services/anchors.cpp", BACKEND + "services/annotations.cpp", BACKEND_H + "services/anchors.h"],
    ("annotation",): [BACKEND + "services/annotations.cpp"],
    ("chunk", "chunk_fts", "chunk_fts_row", "chunk_vectors", "vector_ref", "chunk_vector_code", "chunk_vector_copy",
     "chunk_vector_tally"):
        ["indexing-sqlite/"],
    ("derived_artifact",): [BACKEND + "services/derived_artifacts.cpp"],
    ("entity", "entity_alias", "entity_mention", "relation", "relation_evidence", "kg_anchor"):
        [BACKEND + "services/entities/", BACKEND + "services/relations/"],
    ("job",): [BACKEND + "jobs/queue.cpp", BACKEND + "jobs/runner.cpp"],
    ("think_session", "think_session_message", "session_pinned_card", "session_graph"): [BACKEND + "services/sessions/"],
    ("session_pinned_assumption", "session_pinned_assumption_evidence", "session_pinned_assumption_edit"):
        [BACKEND + "services/sessions/"],
    ("session_insight_triplet",): [BACKEND + "services/session_insights/"],
    ("local_vault_connection", "local_vault_file_hash"): [BACKEND + "services/local_vault/"],
    ("session_reasoning_snapshot",): [BACKEND + "services/session_snapshot/"],
    ("session_memory_dismissal",): [BACKEND + "services/session_turn/memory.cpp"],
    ("session_conflict",): [BACKEND + "services/session_conflicts.cpp"],
    ("analytics_event",): [BACKEND + "services/analytics.cpp"],
    ("user_preference",): [BACKEND + "services/preferences.cpp"],
    ("source",): [BACKEND + "services/sources"],
    ("output", "output_version"): [BACKEND + "services/outputs"],
    ("output_conflict",): [BACKEND + "services/output_conflicts"],
    ("template",): [BACKEND + "services/templates.cpp"],
    ("insight",): [BACKEND + "services/insights"],
    ("knowledge_health_issue_dismissal",): [BACKEND + "services/context/knowledge_health.cpp"],
    # The memory, compiled-knowledge and decision tables of older versions: only the
    # migrations that create them and migration 72, which turns them into insights, know them.
    ("memory", "memory_version", "memory_evidence", "memory_entity_link", "memory_conflict",
     "compiled_knowledge", "decision", "decision_evidence"): [],
    ("claim", "claim_evidence", "claim_entity_link"): [BACKEND + "services/claims/"],
    ("suppression_rule",): [BACKEND + "services/trust/"],
    ("user_override",): [BACKEND + "services/trust/"],
    ("graph_refactor_plan", "graph_refactor_action_log", "graph_quality_snapshot"): [BACKEND + "services/graph_refactor/"],
    ("provider_connection", "routing_policy", "user_routing_preset"): ["providers-core/src/routing/"],
}
SCHEMA_OWNER = BACKEND + "db/"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
WRITE = re.compile(r'\b(?:INSERT(?:\s+OR\s+\w+)?\s+INTO|REPLACE\s+INTO|UPDATE(?:\s+OR\s+\w+)?|DELETE\s+FROM)\s+"?(\w+)')
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)


def sources(root: Path):
    for folder in LIBRARIES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and path.is_file():
                yield folder, path


def check_includes(root: Path):
    offences = []
    for folder, path in sources(root):
        rel = path.relative_to(root).as_posix()
        library = LIBRARIES[folder]
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            parts = target.split("/")
            if parts[0] in LIBRARIES:  # a path into another library's tree
                offences.append(f"{rel}: includes {target} by its folder, not by lumeth/<library>/")
                continue
            if parts[0] != "lumeth" or len(parts) < 3:
                continue
            to = parts[1]
            if to != library and to not in ALLOWED[library]:
                offences.append(f"{rel}: {library} must not include {to} ({target})")
            if (library in ("indexing", "app") or (library == "backend" and any(f in "/" + rel for f in NO_HTTP))) \
                    and target.startswith("lumeth/backend/http/"):
                offences.append(f"{rel}: services, jobs, indexing and use cases must not include HTTP ({target})")
    return offences


def schema_tables(root: Path):
    tables = set()
    for migration in (root / BACKEND / "db/migrations").glob("*.sql"):
        tables.update(re.findall(r'CREATE\s+(?:VIRTUAL\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?"?(\w+)',
                                 migration.read_text(), re.I))
    return tables


def check_tables(root: Path):
    owner_of = {table: prefixes for tables, prefixes in OWNERS.items() for table in tables}
    known = schema_tables(root)
    offences = []
    for _, path in sources(root):
        rel = path.relative_to(root).as_posix()
        if rel.startswith(SCHEMA_OWNER):
            continue
        text = COMMENT.sub("", path.read_text(errors="replace"))
        for table in sorted(set(WRITE.findall(text)) & known):
            prefixes = owner_of.get(table)
            if prefixes is None:
                offences.append(f"{rel}: writes {table}, which has no owner yet (add it to OWNERS)")
            elif not any(rel.startswith(p) for p in prefixes):
                offences.append(f"{rel}: writes {table}, owned by {', '.join(prefixes)}")
    return offences


def main(argv):
    root = Path(argv[1])
    which = argv[2] if len(argv) > 2 else "all"
    offences = []
    if which in ("includes", "all"):
        offences += check_includes(root)
    if which in ("tables", "all"):
        offences += check_tables(root)
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
