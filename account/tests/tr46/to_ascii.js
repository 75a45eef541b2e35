// Test-only reference: UTS #46 ToASCII in the strict setting of the e-mail rules.
// Reads one JSON string per line on stdin; prints, per line, the ASCII form as a
// JSON string, or null when the conversion fails.
"use strict";
const tr46 = require("tr46");
const readline = require("readline");
const options = {
  processingOption: "nontransitional",
  useSTD3ASCIIRules: true,
  checkHyphens: true,
  verifyDNSLength: true,
  checkBidi: false,
  checkJoiners: false,
};
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const out = tr46.toASCII(JSON.parse(line), options);
  process.stdout.write(JSON.stringify(out === undefined ? null : out) + "\n");
});
