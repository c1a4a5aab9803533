-- The wiki links of each imported markdown file, as its scan stores them.
ALTER TABLE local_vault_file_hash ADD COLUMN wikilinks TEXT;
