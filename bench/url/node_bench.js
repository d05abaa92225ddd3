// Node.js's built-in URL on the same files as tavo-bench-url, printing the
// same "<file> <bytes> <seconds>" line for the best of several rounds.
"use strict";
const fs = require("fs");

function measure(path) {
  const cases = fs.readFileSync(path, "utf8").split("\n").filter((l) => l).map((l) => JSON.parse(l));
  let bytes = 0;
  for (const [input] of cases) bytes += Buffer.byteLength(input, "utf8");
  let reps = 1;
  let best = Infinity;
  let sink = 0;
  for (let round = 0; round < 7; ++round) {
    const t0 = process.hrtime.bigint();
    for (let k = 0; k < reps; ++k) {
      for (const [input, base] of cases) {
        try {
          const u = base === null ? new URL(input) : new URL(input, base);
          sink += u.href.length;
        } catch {
          sink += 1;
        }
      }
    }
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    if (s < 0.2) {
      reps *= 2;
      --round;
      continue;
    }
    best = Math.min(best, s / reps);
  }
  console.log(`${path} ${bytes} ${best.toFixed(9)} ${sink % 10}`);
}

for (const path of process.argv.slice(2)) measure(path);
