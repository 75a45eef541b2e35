// The tokens a current SQLite's own FTS5 tokenizers give, for comparing the index's
// tokenizers with. Reads a JSON array of texts from the file named first, writes JSON:
//   trigram:   per text, the tokens of 'trigram remove_diacritics 1', in order
//   unicode61: per text, the tokens of 'unicode61 remove_diacritics 2', in order
//   chars:     per code point from 0x80 to 0xFFFF (surrogates left out), the one token of
//              that character written three times under 'trigram remove_diacritics 1', or null
// Each text is taken in NFC first, as the index's tokenizers take it.
'use strict';
const fs = require('fs');
const Database = require('better-sqlite3');

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).map((t) => t.normalize('NFC'));
const db = new Database(':memory:');
const out = { sqlite: db.prepare('SELECT sqlite_version() AS v').get().v };

function tokens(name, tokenize, docs) {
  db.exec(`CREATE VIRTUAL TABLE ${name} USING fts5(x, tokenize = '${tokenize}');
           CREATE VIRTUAL TABLE ${name}_v USING fts5vocab(${name}, 'instance');`);
  const insert = db.prepare(`INSERT INTO ${name} (rowid, x) VALUES (?, ?)`);
  db.transaction(() => docs.forEach((d, i) => insert.run(i + 1, d)))();
  const per = docs.map(() => []);
  for (const r of db.prepare(`SELECT doc, term FROM ${name}_v ORDER BY doc, "offset"`).iterate()) per[r.doc - 1].push(r.term);
  return per;
}

out.trigram = tokens('tri', 'trigram remove_diacritics 1', texts);
out.unicode61 = tokens('uni', 'unicode61 remove_diacritics 2', texts);
const chars = [];
for (let c = 0x80; c <= 0xffff; c++) {
  if (c >= 0xd800 && c <= 0xdfff) continue;
  chars.push(String.fromCodePoint(c).repeat(3).normalize('NFC'));
}
out.chars = tokens('one', 'trigram remove_diacritics 1', chars).map((t) => (t.length ? t[0] : null));
process.stdout.write(JSON.stringify(out));
