// The engine check reads ranges as npm does: a range that leaves a named Node out is caught, one
// that admits it passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admits } from '../../scripts/check-node.mjs';

// [range as packages write it, version, admitted]
const CASES = [
  ['>=22.12', '18.19.0', false],
  ['>=22.12', '22.12.0', true],
  ['>=20', '18.19.0', false],
  ['>=18', '18.19.0', true],
  ['>= 8', '18.19.0', true],
  ['>=18.x', '18.0.0', true],
  ['>=18.18', '18.17.9', false],
  ['>18', '18.19.0', false],
  ['>18', '19.0.0', true],
  ['>18.19.0', '18.19.0', false],
  ['<20', '20.0.0', false],
  ['<=20', '20.10.0', true],
  ['<=20.9', '20.10.0', false],
  ['^18.18.0 || ^20.9.0 || >=21.1.0', '18.19.0', true],
  ['^18.18.0 || ^20.9.0 || >=21.1.0', '20.10.0', true],
  ['^18.18.0 || ^20.9.0 || >=21.1.0', '19.9.0', false],
  ['^18.18.0 || ^20.9.0 || >=21.1.0', '21.0.0', false],
  ['^12.22.0 || ^14.17.0 || >=16.0.0', '18.19.0', true],
  ['^0.10.2', '0.11.0', false],
  ['^0.0.3', '0.0.4', false],
  ['~18.19.0', '18.20.0', false],
  ['~18', '18.99.0', true],
  ['18.x', '18.19.0', true],
  ['18.x', '20.10.0', false],
  ['16 - 18', '18.19.0', true],
  ['16 - 18.10', '18.19.0', false],
  ['>=16 <19', '18.19.0', true],
  ['>=16 <18', '18.19.0', false],
  ['*', '18.19.0', true],
  ['', '20.10.0', true],
];

test('engine ranges', () => {
  const wrong = CASES.filter(([range, version, expected]) => admits(range, version) !== expected);
  assert.deepEqual(wrong, []);
});

test('a range it cannot read is an error, not a pass', () => {
  assert.throws(() => admits('>=node18', '18.19.0'), /cannot read/);
});
