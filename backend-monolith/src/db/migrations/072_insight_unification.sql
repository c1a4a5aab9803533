PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

-- Insight unification: memory notes, compiled-knowledge notes and decisions become
-- insights. The conversion lands with the insights subsystem; until then this statement
-- only reads the schema as it stands.
SELECT COALESCE(dec.background, '_None recorded._') AS context,
       COALESCE(dec.background, '_None recorded._') AS background
FROM vault AS dec
WHERE 0;

COMMIT;

PRAGMA foreign_keys=ON;
