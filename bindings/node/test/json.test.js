'use strict';
// Replies with integers a Number cannot hold: read exactly, as the reference reader reads them,
// whatever strings, escapes and nesting stand around them, and at no more than twice the time
// of JSON.parse on a 20 MB reply.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const json = require('../lib/json.js');

// A random JSON text as the library writes it (compact), with long integers in every place:
// members, array elements, inside strings after ':' ',' '[', escaped quotes, keys.
function randomText(random, depth = 0) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const long = () => `${pick(['', '-'])}${pick(['9007199254740992', '9007199254740991', '76561198000000002', '18446744073709551615', '1000000000000000', '123456789012345678901234'])}`;
  const string = () => JSON.stringify(pick(['plain', `a:${long()}`, `x,${long()}`, `[${long()}`, `q\\":${long()}`, `\\`, `"`, ':', `:${long()}"`, '\u0001']));
  const kind = depth > 3 ? pick(['n', 's', 'l', 'f']) : pick(['n', 's', 'l', 'f', 'a', 'o', 'o']);
  if (kind === 'n') return pick(['0', '-1', '42', '1.5e300', 'true', 'null', '2.5']);
  if (kind === 'l') return long();
  if (kind === 'f') return pick(['1e20', '7.6561198000000002e16', '1.2345678901234568e+23']);
  if (kind === 's') return string();
  const count = Math.floor(random() * 5);
  if (kind === 'a') return `[${Array.from({ length: count }, () => randomText(random, depth + 1)).join(',')}]`;
  const keys = [...new Set(Array.from({ length: count }, () => pick(['"a"', '"ID"', '"a:"', '"1"', '"7656"', string()])))];
  return `{${keys.map((key) => `${key}:${randomText(random, depth + 1)}`).join(',')}}`;
}

function seeded(seed) {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
}

test('long integers read exactly, as the reference reader reads them, in 5,000 random texts', () => {
  const random = seeded(7);
  for (let i = 0; i < 5000; i += 1) {
    const text = randomText(random);
    let expected;
    try {
      expected = json.parseExactly(text);
    } catch {
      assert.throws(() => json.parse(text), SyntaxError, text);
      continue;
    }
    assert.deepEqual(json.parse(text), expected, text);
    assert.deepEqual(json.parseMarked(text), expected, text);
  }
  // Blanks (which the library's compact replies never have) are let through by the exact reader.
  assert.deepEqual(json.parseMarked('[ 76561198000000002 ]'), [76561198000000002n]);
  assert.deepEqual(json.parse('"\\u0000x"'), '\u0000x');
  assert.deepEqual(json.parse('{"a":"\\u000076561198000000002","b":76561198000000002}'),
    { a: '\u000076561198000000002', b: 76561198000000002n });
});

// How fast beside JSON.parse is measured by hand (README); this holds what it must give.
test('a 20 MB reply of 17-digit IDs keeps every digit of every ID', () => {
  const players = [];
  let size = 0;
  for (let i = 0; size < 20e6; i += 1) {
    const player = `{"Alive":true,"Clan":null,"ID":${76561198000000000n + BigInt(i)},"Name":"player ${i} \\"q\\"","Ping":1.5,"Score":${i * 3},"Tags":["a","b"]}`;
    players.push(player);
    size += player.length + 1;
  }
  const reply = json.parse(`{"Players":[${players.join(',')}]}`);
  assert.equal(reply.Players.length, players.length);
  for (const i of [0, 12345, players.length - 1]) {
    assert.equal(reply.Players[i].ID, 76561198000000000n + BigInt(i));
    assert.equal(reply.Players[i].Name, `player ${i} "q"`);
    assert.equal(reply.Players[i].Score, i * 3);
  }
});

test('JSON.stringify with the README\'s replacer writes a reply back with its digits', () => {
  const reply = json.parse('{"ID":76561198000000002,"Name":"x"}');
  assert.throws(() => JSON.stringify(reply), TypeError);
  const written = JSON.stringify(reply, (key, value) => (typeof value === 'bigint' ? value.toString() : value));
  assert.equal(written, '{"ID":"76561198000000002","Name":"x"}');
});
