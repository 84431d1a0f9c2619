function test_seeded()
% Seeded calls: drovak_draws replays the engine's generator (values as
% numpy's Philox gives them), a model without draws run with a seed gives
% the history of the same model with drovak_draws' arrays, bit for bit, on
% any thread count, and the wrapper refuses what it cannot run.

  check_draws_replay_numpy();
  check_seeded_equals_given_draws();
  check_draw_ranges();
  check_refusals();
end

function check_draws_replay_numpy()
  % numpy.random.Generator(numpy.random.Philox(key=[seed, stream],
  % counter=[2*(i-1), t, 0, 0])).random(8), as hexadecimal bits.
  cases = {
    7, 0, 1, 1, {'3febf34e0bb12a25', '3feb0705992cd9b7', '3fbc05f73f679928', ...
                 '3fe45173dbe96bbd', '3fdb97e18da8959e', '3fe419bbdfa1ae9d', ...
                 '3fd482accb579cdc', '3fd43180e73a5d08'}
    12345, 678, 1000, 40, {'3fdc25cebec1ccd4', '3fd1b22f68c1fc76', ...
                 '3fe1b96116eb0073', '3fc85000a3e8797c', '3fd812d58805c250', ...
                 '3fb6722230df03d8', '3fee43c178b3b377', '3fd8138c735e81a6'}
    uint64(18446744073709551615), uint64(9223372036854775813), 2147483647, ...
      2147483647, {'3fe25ced91478f12', '3fca5043bb19cbc4', '3fdcb02aad8bb994', ...
                   '3fe4e7ace6013b2b', '3fb3cce98d01c210', '3fec849991b95f3c', ...
                   '3fbace8f46b7eed8', '3fe294f9952268a2'}
  };
  for r = 1:rows(cases)
    [seed, stream, i, t, want] = cases{r, :};
    d = drovak_draws(seed, i, t, 'stream', stream, 'slots', [i i], ...
                     'periods', [t t]);
    names = fieldnames(d);
    expect(numel(names) == 8, 'eight draws, got %d', numel(names));
    for k = 1:8
      got = lower(num2hex(d.(names{k})));
      expect(strcmp(got, want{k}), 'draw %s of slot %d, period %d: %s, numpy %s', ...
             names{k}, i, t, got, want{k});
    end
  end
end

function check_seeded_equals_given_draws()
  for seed = [3, 11, 2^53]
    for sizes = {[50 6 3 4 2], [1 1 1 1 1], [0 4 2 2 2], [7 0 2 2 2]}
      z = sizes{1};
      model = drovak_example_model('N', z(1), 'T', z(2), 'L', z(3), 'S', z(4), ...
                                   'G', z(5), 'seed', 2, 'draws', false);
      full = drovak_example_model('N', z(1), 'T', z(2), 'L', z(3), 'S', z(4), ...
                                  'G', z(5), 'seed', 2);
      expect(isequal(model, rmfield(full, setdiff(fieldnames(full), ...
                                                  fieldnames(model)))), ...
             'the example model without draws is the same model');
      d = drovak_draws(seed, z(1), z(2), 'stream', 5);
      given = model;
      for name = fieldnames(d)'
        given.(name{1}) = d.(name{1});
      end
      want = drovak_simulate(given, 'threads', 1);
      for threads = [1 3 8]
        h = drovak_simulate(model, 'seed', seed, 'stream', 5, 'threads', threads);
        expect(same_bits(h, want), 'seed %d, N = %d, T = %d, %d threads', ...
               seed, z(1), z(2), threads);
      end
    end
  end
end

function check_draw_ranges()
  d = drovak_draws(9, 20, 6);
  part = drovak_draws(9, 20, 6, 'slots', [4 11], 'periods', [2 5]);
  none = drovak_draws(9, 20, 6, 'slots', [5 4]);
  for name = fieldnames(d)'
    n = name{1};
    expect(same_bits(part.(n), d.(n)(4:11, 2:5)), '%s of a range', n);
    expect(isequal(size(none.(n)), [0 6]), '%s of no slots', n);
  end
  % A slot's draws do not depend on the panel's size.
  big = drovak_draws(9, 200, 9);
  expect(same_bits(big.u_site(1:20, 1:6), d.u_site), 'draws of a larger panel');
end

function check_refusals()
  model = drovak_example_model('N', 5, 'T', 3, 'draws', false);
  full = drovak_example_model('N', 5, 'T', 3);
  cases = {
    'no draws and no seed', @() drovak_simulate(model), ...
      'drovak:wrapper:missing', 'give them, or a ''seed'''
    'some draws', @() drovak_simulate(rmfield(full, 'u_group')), ...
      'drovak:wrapper:missing', 'not u_group'
    'draws and a seed', @() drovak_simulate(full, 'seed', 1), ...
      'drovak:wrapper:draws', 'not both'
    'a fraction as the seed', @() drovak_simulate(model, 'seed', 1.5), ...
      'drovak:seed', 'argument 40 (seed)'
    'a negative stream', @() drovak_simulate(model, 'seed', 1, 'stream', -1), ...
      'drovak:seed', 'argument 41 (stream)'
    'a seed above 2^53', @() drovak_simulate(model, 'seed', 2^53 + 2), ...
      'drovak:seed', 'whole number in 0..2^53'
    'text as the seed', @() drovak_simulate(model, 'seed', 'x'), ...
      'drovak:wrapper:option', 'seed'
    'slots beyond N', @() drovak_draws(1, 5, 3, 'slots', [1 6]), ...
      'drovak:wrapper:option', 'slots'
    'the module: periods from 0', @() drovak_draws_mex(1, 0, [1 2], [0 2]), ...
      'drovak:shape', 'argument 4 (periods)'
  };
  for k = 1:rows(cases)
    [what, f, id, text] = cases{k, :};
    [got_id, got_msg] = error_of(f);
    expect(strcmp(got_id, id), '%s: identifier %s, expected %s (%s)', what, ...
           got_id, id, got_msg);
    expect(~isempty(strfind(got_msg, text)), '%s: message "%s" lacks "%s"', ...
           what, got_msg, text);
  end
end
