// The page's copies of the engine's words, held against the engine's own tables. The fixture
// is written by the engine's `vocabulary` program and kept equal to it by a ctest test.
import { readFileSync } from 'node:fs';
import { expect, test } from 'vitest';
import { MESSAGES } from '../src/model/table';
import { REPORT_STALE_MS } from '../src/model/telemetry';
import { HOLD_FIELDS, PORT_FIELDS, SNAPSHOT_KEYS, STATE } from '../src/model/vocabulary';

interface Vocabulary {
  keys: string[];
  portFields: string[];
  holdFields: string[];
  issuePrefix: string;
  labels: Record<string, string>;
  stallMs: number;
  words: string[];
}

const engine = JSON.parse(readFileSync(new URL('./fixtures/vocabulary.json', import.meta.url), 'utf8')) as Vocabulary;

// Engine keys the page has no use for; a new engine key must join the page's types or this list.
const UNREAD_KEYS = ['videoAt', 'rate'];
// Error words that reach the page only as the fallback sentence (leg faults, internal ones).
const FALLBACK_WORDS = ['ID', 'CALLBACK', 'NETWORK', 'REJECT', 'PIPE', 'EOF', 'EXIT', 'RTMP', 'STALL'];

const sorted = (xs: readonly string[]) => [...xs].sort();

test.each([
  ['snapshot keys', SNAPSHOT_KEYS, sorted(engine.keys.filter((k) => !UNREAD_KEYS.includes(k)))],
  ['destination fields', PORT_FIELDS, sorted(engine.portFields)],
  ['hold fields', HOLD_FIELDS, sorted(engine.holdFields)],
  ['error words with a sentence', Object.keys(MESSAGES), sorted(engine.words.filter((w) => !FALLBACK_WORDS.includes(w)))],
] as [string, readonly string[], string[]][])('%s match the engine', (_, page, expected) => {
  expect(sorted(page)).toEqual(expected);
});

test('the lists of words the page leaves aside name only engine words', () => {
  for (const key of UNREAD_KEYS) expect(engine.keys).toContain(key);
  for (const word of FALLBACK_WORDS) expect(engine.words).toContain(word);
});

test('state labels and the stall rule match the engine', () => {
  expect(STATE).toEqual(engine.labels);
  expect(REPORT_STALE_MS).toBe(engine.stallMs);
  expect(engine.issuePrefix).toBe('issue');
});
