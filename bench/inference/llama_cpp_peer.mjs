// bench_inference's peer: llama.cpp on the CPU through node-llama-cpp, installed by scripts/setup
// into <packages>/node_modules. Times a GGUF model as the bench times its own runtime and prints
// one "name value" line per figure:
//   fill512, fill1500        prompt fill, tokens/s (median of 3; one batch of 512 at a time)
//   decode0, decode2048      128 greedy tokens after 0 and 2,048 tokens of context, tokens/s
//   firstToken1500           seconds from a 1,500-token prompt to its first token
//   tokens                   the first decoded token ids, to show the model runs
// Usage: node llama_cpp_peer.mjs <packages> <model.gguf> <threads> <vocab size>
// Tokens are ids, as the bench's prompts are (i * 7919 + 13 mod vocab): no text is tokenized.
// Greedy sampling of one token per step is the same work our decoding loop does.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [packages, modelPath, threadsArg, vocabArg] = process.argv.slice(2);
const threads = Number(threadsArg);
const vocab = Number(vocabArg);
const { getLlama, LlamaLogLevel } = await import(
  pathToFileURL(path.join(packages, "node_modules", "node-llama-cpp", "dist", "index.js")).href
);

// The prebuilt CPU binaries only: nothing is built or fetched.
const llama = await getLlama({
  gpu: false,
  build: "never",
  usePrebuiltBinaries: true,
  skipDownload: true,
  maxThreads: threads,
  logLevel: LlamaLogLevel.error,
  progressLogs: false,
});
const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
const context = await model.createContext({
  contextSize: 2048 + 256,
  batchSize: 512,
  threads: { ideal: threads, min: threads },
});
const sequence = context.getSequence();

const prompt = (length) => Array.from({ length }, (_, i) => (i * 7919 + 13) % vocab);
const seconds = () => performance.now() / 1000;
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function fill(length) {
  await sequence.clearHistory();
  const start = seconds();
  await sequence.evaluateWithoutGeneratingNewTokens(prompt(length));
  return length / (seconds() - start);
}

// Generated tokens are fed back as they come; an end-of-text token does not end the run.
async function decode(depth, count, produced = []) {
  await sequence.clearHistory();
  const tokens = prompt(depth + 1);
  if (depth > 0) await sequence.evaluateWithoutGeneratingNewTokens(tokens.slice(0, depth));
  const start = seconds();
  for await (const token of sequence.evaluate([tokens[depth]], { temperature: 0, yieldEogToken: true })) {
    produced.push(token);
    if (produced.length === count) break;
  }
  return count / (seconds() - start);
}

async function firstToken(length) {
  await sequence.clearHistory();
  const start = seconds();
  for await (const token of sequence.evaluate(prompt(length), { temperature: 0, yieldEogToken: true })) break;
  return seconds() - start;
}

await fill(16);  // maps the weights in
const figures = {};
for (const length of [512, 1500]) {
  const runs = [];
  for (let run = 0; run < 3; ++run) runs.push(await fill(length));
  figures[`fill${length}`] = median(runs);
}
const produced = [];
figures.decode0 = await decode(0, 128, produced);
figures.decode2048 = await decode(2048, 128);
figures.firstToken1500 = await firstToken(1500);
for (const [name, value] of Object.entries(figures)) console.log(`${name} ${value}`);
console.log(`tokens ${produced.slice(0, 8).join(" ")}`);
await context.dispose();
await model.dispose();
await llama.dispose();
