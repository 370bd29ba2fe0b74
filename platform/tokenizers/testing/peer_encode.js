// Encodes texts with the npm `tokenizers` package, the independent peer of
// our tokenizer: argv tokenizer.json, request.json, out.json. The request
// holds texts, pairs, the truncation lengths to try (null for none) and the
// padding id and token. Offsets come back in characters, with the sequence
// of each token so that pair offsets can be read against their own text.
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function main() {
  const [jsonPath, requestPath, outPath] = process.argv.slice(2);
  const text = fs.readFileSync(jsonPath, 'utf8');
  const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const describe = (e) => ({
    ids: e.getIds(),
    mask: e.getAttentionMask(),
    offsets: e.getOffsets(),
    sequences: e.getSequenceIds(),
  });
  const out = [];
  for (const truncation of request.truncations) {
    const tok = Tokenizer.fromString(text);
    if (truncation !== null) tok.setTruncation(truncation);
    if (request.pad) tok.setPadding({ padId: request.pad_id, padToken: request.pad_token });
    const single = await tok.encodeBatch(request.texts);
    const pairs = [];
    for (const [a, b] of request.pairs) pairs.push(await tok.encode(a, b));
    out.push({ truncation, single: single.map(describe), pairs: pairs.map(describe) });
  }
  if (request.timing) {
    // Throughput of the peer on the same texts: one warm-up, then timed runs.
    const tok = Tokenizer.fromString(text);
    await tok.encodeBatch(request.texts);
    const t0 = process.hrtime.bigint();
    let tokens = 0;
    for (let r = 0; r < request.timing; ++r) {
      const encs = await tok.encodeBatch(request.texts);
      for (const e of encs) tokens += e.getLength();
    }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    out.push({ tokens_per_second: tokens / seconds });
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
}

main().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
