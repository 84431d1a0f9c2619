function test_seeded()
% Seeded calls: drovak_draws replays the engine's generator (values as
% numpy's Philox gives them), a model without draws run with a seed gives
% the history of the same model with drovak_draws' arrays, bit for bit, on
% any thread count, and the wrapper refuses what it cannot run.

  check_draws_replay_numpy();
  check_seeded_equals_given_draws();
  check_draw_ranges();
  check_refusals();
  check_entry_refusals();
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

function check_entry_refusals()
  % The bad inputs of drovak_draws_mex, drovak_draws and drovak_mex_seeded,
  % each refused with its identifier, naming the argument (in the seeded
  % entry's own numbering). Slots x periods x 8 of the first two cases once
  % wrapped (to 32 and below 0): the MEX module wrote the draws past a
  % 32-element array and took Octave down.
  [args, num] = drovak_arguments();
  N = 3; T = 2;
  a = gw_small_model(N, T, 2, 2, 2);
  kept = find(~strncmp({args.name}, 'u_', 2));   % the seeded entry's 39
  s = [a(kept), {7}];
  at = @(name) find(kept == num.(name));
  seeded = @(name) sprintf('argument %d (%s)', at(name), name);
  big = 2147483647;
  cases = {
    'draws: slots x periods x 8 past 2^64', ...
      @() drovak_draws_mex(1, 0, [1 1263665316], [1 1824726041]), 'drovak:too_large', ...
      'argument 3 (slots) and argument 4 (periods) ask for the draws of 1263665316 slots x 1824726041 periods x 8, too many to address in 64 bits'
    'draws: the int32 limit twice', @() drovak_draws_mex(1, 0, [1 big], [1 big]), ...
      'drovak:too_large', 'argument 3 (slots) and argument 4 (periods)'
    'draws: bytes one period past 2^63', @() drovak_draws_mex(1, 0, [1 big], [1 2^26 + 1]), ...
      'drovak:too_large', 'too many to address in 64 bits'
    'draws: the documented wrapper', @() drovak_draws(1, 1263665316, 1824726041), ...
      'drovak:too_large', 'argument 3 (slots) and argument 4 (periods)'
    'draws: three inputs', @() drovak_draws_mex(1, 0, [1 2]), 'drovak:nargin', ...
      '4 input arguments expected'
    'draws: slots as int32', @() drovak_draws_mex(1, 0, int32([1 2]), [1 2]), ...
      'drovak:class', 'argument 3 (slots) must be a double array, got int32'
    'draws: periods as text', @() drovak_draws_mex(1, 0, [1 2], 'ab'), ...
      'drovak:class', 'argument 4 (periods) must be a double array, got char'
    'draws: complex periods', @() drovak_draws_mex(1, 0, [1 2], [1 2] + 1i), ...
      'drovak:complex', 'argument 4 (periods) must be real'
    'draws: sparse slots', @() drovak_draws_mex(1, 0, sparse([1 2]), [1 2]), ...
      'drovak:sparse', 'argument 3 (slots) must be a full array'
    'draws: three slots', @() drovak_draws_mex(1, 0, [1 2 3], [1 2]), ...
      'drovak:shape', 'argument 3 (slots) must hold [first last], got 1 x 3'
    'draws: NaN periods', @() drovak_draws_mex(1, 0, [1 2], [1 NaN]), ...
      'drovak:shape', 'argument 4 (periods) must be whole numbers'
    'draws: slots past int32', @() drovak_draws_mex(1, 0, [1 2^31], [1 2]), ...
      'drovak:shape', 'argument 3 (slots)'
    'draws: a fractional seed', @() drovak_draws_mex(0.5, 0, [1 2], [1 2]), ...
      'drovak:seed', 'argument 1 (seed) must be a whole number in 0..2^53'
    'draws: a complex seed', @() drovak_draws_mex(1 + 1i, 0, [1 2], [1 2]), ...
      'drovak:complex', 'argument 1 (seed) must be real'
    'draws: stream as text', @() drovak_draws_mex(1, 'x', [1 2], [1 2]), ...
      'drovak:class', 'argument 2 (stream) must be a double or a uint64, got char'
    'draws: two seeds', @() drovak_draws_mex([1 2], 0, [1 2], [1 2]), ...
      'drovak:shape', 'argument 1 (seed) must be a scalar, got 1 x 2'
    'seeded: 39 inputs', @() drovak_mex_seeded(s{1:end - 1}), 'drovak:nargin', ...
      '40 input arguments expected (and an optional stream), got 39'
    'seeded: a size as double', @() drovak_mex_seeded(with(s, at('n_agents'), N){:}), ...
      'drovak:class', [seeded('n_agents') ' must be an int32 array, got double']
    'seeded: complex weights', ...
      @() drovak_mex_seeded(with(s, at('site_weights'), s{at('site_weights')} + 1i){:}), ...
      'drovak:complex', [seeded('site_weights') ' must be real']
    'seeded: a sparse site chain', ...
      @() drovak_mex_seeded(with(s, at('site_cdf'), sparse(s{at('site_cdf')})){:}), ...
      'drovak:sparse', [seeded('site_cdf') ' must be a full array']
    'seeded: a weight short', @() drovak_mex_seeded(with(s, at('group_weights'), 1){:}), ...
      'drovak:shape', [seeded('group_weights') ' must have at least n_groups = 2 elements']
    'seeded: tables beyond 64 bits', ...
      @() drovak_mex_seeded(with(with(with(s, at('n_levels'), int32(65536)), at('n_sites'), ...
                                      int32(65536)), at('n_groups'), int32(65536)){:}), ...
      'drovak:too_large', ['make ' seeded('chance3_t1') ' too large to address in 64 bits']
    'seeded: a seed above 2^53', @() drovak_mex_seeded(with(s, 40, 2^53 + 2){:}), ...
      'drovak:seed', 'argument 40 (seed) must be a whole number in 0..2^53'
    'seeded: a seed as int32', @() drovak_mex_seeded(with(s, 40, int32(7)){:}), ...
      'drovak:class', 'argument 40 (seed) must be a double or a uint64, got int32'
    'seeded: a sparse stream', @() drovak_mex_seeded(s{:}, sparse(1)), ...
      'drovak:sparse', 'argument 41 (stream) must be a full array'
    'seeded: two streams', @() drovak_mex_seeded(s{:}, [1 2]), ...
      'drovak:shape', 'argument 41 (stream) must be a scalar'
  };
  for k = 1:rows(cases)
    [what, f, id, text] = cases{k, :};
    expect_error(f, id, what, text);
  end
  % Both entries still run after the refusals.
  u = drovak_draws_mex(1, 0, [1 N], [1 T]);
  expect(isequal(size(u), [N T 8]), 'draws after the refusals: %s', mat2str(size(u)));
  h = drovak_mex_seeded(s{:});
  expect(isequal(size(h), [N 10 T+1]), 'a seeded call after the refusals: %s', ...
         mat2str(size(h)));
end
