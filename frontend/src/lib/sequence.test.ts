import { describe, expect, it } from 'vitest';
import { KeyedGates, ReloadGate } from './sequence';

// A store that reloads answer whole lists and events change one entry, as the device list does.
// Steps: "send" sends a request (numbered from 1), "answer N {...}" / "fail N" settle request N, and
// "event k=v" is an event that sets one entry.
type Step = string;

function run(steps: Step[]): Record<string, string> {
  const gate = new ReloadGate<[string, string]>();
  let state: Record<string, string> = {};
  const tickets: number[] = [];
  for (const step of steps) {
    const [verb, arg, rest] = step.split(' ');
    if (verb === 'send') {
      tickets.push(gate.begin());
    } else if (verb === 'event') {
      const [k, v] = arg.split('=') as [string, string];
      state = { ...state, [k]: v };
      gate.event([k, v]);
    } else if (verb === 'answer') {
      const replay = gate.accept(tickets[Number(arg) - 1]);
      if (replay === null) continue;
      state = JSON.parse(rest) as Record<string, string>;
      for (const [k, v] of replay) state = { ...state, [k]: v };
    } else if (verb === 'fail') {
      gate.fail(tickets[Number(arg) - 1]);
    }
  }
  return state;
}

describe('the reload sequencing rule', () => {
  it.each<[string, Step[], Record<string, string>]>([
    ['one request', ['send', 'answer 1 {"a":"on"}'], { a: 'on' }],
    ['the older answer arriving last is dropped', ['send', 'send', 'answer 2 {"a":"off"}', 'answer 1 {"a":"on"}'], { a: 'off' }],
    ['the older answer arriving first is dropped', ['send', 'send', 'answer 1 {"a":"on"}', 'answer 2 {"a":"off"}'], { a: 'off' }],
    ['an event during the load is applied on top of its answer', ['send', 'event b=on', 'answer 1 {"a":"on"}'], { a: 'on', b: 'on' }],
    ['an event overrides what the answer read before it', ['send', 'event a=off', 'answer 1 {"a":"on"}'], { a: 'off' }],
    ['events are applied again in order of arrival', ['send', 'event a=on', 'event a=off', 'answer 1 {}'], { a: 'off' }],
    [
      'events before the newest request are in its answer and not applied again',
      ['send', 'event a=on', 'send', 'event b=on', 'answer 2 {"a":"off"}'],
      { a: 'off', b: 'on' },
    ],
    ['an event while nothing loads stays as applied', ['event a=on', 'send', 'answer 1 {"a":"off"}'], { a: 'off' }],
    ['a failed load keeps the events', ['send', 'event a=on', 'fail 1'], { a: 'on' }],
    [
      'the failure of an older request changes nothing',
      ['send', 'send', 'fail 1', 'event b=on', 'answer 2 {"a":"on"}'],
      { a: 'on', b: 'on' },
    ],
    ['after the newest failed, a late older answer is still dropped', ['send', 'send', 'fail 2', 'answer 1 {"a":"on"}'], {}],
  ])('%s', (_name, steps, want) => {
    expect(run(steps)).toEqual(want);
  });

  it('keeps one sequence per key and drops answers of a forgotten key', () => {
    const gates = new KeyedGates();
    const a1 = gates.begin('a');
    const b1 = gates.begin('b');
    const a2 = gates.begin('a');
    expect([gates.isNewest('a', a1), gates.isNewest('a', a2), gates.isNewest('b', b1)]).toEqual([false, true, true]);
    gates.forget('a');
    expect(gates.isNewest('a', a2)).toBe(false);
  });
});
