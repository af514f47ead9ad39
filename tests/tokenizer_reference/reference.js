// Prints what the Rust tokenizers library makes of texts, as the reference the C++ tokenizer is
// compared with and timed against. Reads one JSON object from standard input:
//   {"tokenizer": "<path of tokenizer.json>", "maxLength": 512 | null, "texts": ["...", ...],
//    "repeat": <n, only for "time">}
// and writes one JSON value to standard output:
//   ids   → [[id, ...], ...] one list per text, special tokens added, truncated to maxLength
//   time  → {"tokens": <total tokens of one pass>, "seconds": <mean time of a pass>, "passes": n}
// "time" encodes the texts on one thread (TOKENIZERS_PARALLELISM=false) in one untimed pass, then
// in n timed passes, so the figure is the library's own encoding speed, loading excluded.
'use strict';
process.env.TOKENIZERS_PARALLELISM = 'false';
const { Tokenizer } = require('@anush008/tokenizers');

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', reject);
  });
}

async function main() {
  const mode = process.argv[2];
  if (mode !== 'ids' && mode !== 'time') throw new Error('usage: reference.js ids|time < request.json');
  const request = JSON.parse(await readStdin());
  const tokenizer = Tokenizer.fromFile(request.tokenizer);
  if (request.maxLength != null) tokenizer.setTruncation(request.maxLength);
  const options = { addSpecialTokens: true };
  if (mode === 'ids') {
    const out = [];
    for (const text of request.texts) out.push((await tokenizer.encode(text, null, options)).getIds());
    process.stdout.write(JSON.stringify(out));
    return;
  }
  const passes = request.repeat || 5;
  const warm = await tokenizer.encodeBatch(request.texts, options);
  const tokens = warm.reduce((n, e) => n + e.getLength(), 0);
  const start = process.hrtime.bigint();
  for (let p = 0; p < passes; p++) await tokenizer.encodeBatch(request.texts, options);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9 / passes;
  process.stdout.write(JSON.stringify({ tokens, seconds, passes }));
}

main().catch((e) => {
  process.stderr.write(`reference.js: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
