function d = drovak_draws(seed, N, T, varargin)
%DROVAK_DRAWS The draws a seeded call makes, as the model's draw fields.
%   D = DROVAK_DRAWS(SEED, N, T) returns a struct with the eight draw
%   fields of a model (u_exit, u_chance, u_candidate, u_drop, u_site,
%   u_level, u_regroup, u_group), each N x T, as drovak_simulate(MODEL,
%   'seed', SEED) makes them: the model with these fields added gives the
%   same history, bit for bit.
%   D = DROVAK_DRAWS(SEED, N, T, 'stream', S, 'slots', [FIRST LAST],
%   'periods', [FIRST LAST]) takes stream S (default 0) and only the slots
%   and periods given (1-based, inclusive; default all): a slot's draws do
%   not depend on N, T or the others.
%
%   SEED and S are whole numbers in 0..2^53, or uint64. Draw k of slot i in
%   period t is a pure function of (SEED, S, i, t, k): Philox4x64-10 keyed
%   by (SEED, S) at the counters (2i - 1, t, 0, 0) and (2i, t, 0, 0), each
%   64-bit output x taken as (x >> 11) * 2^-53 (numpy.random.Philox with
%   counter [2(i-1), t, 0, 0] replays them).
%
%   Example:
%     model = drovak_example_model('N', 1000, 'T', 10, 'draws', false);
%     h1 = drovak_simulate(model, 'seed', 7);
%     d = drovak_draws(7, 1000, 10);
%     for name = fieldnames(d)', model.(name{1}) = d.(name{1}); end
%     isequal(h1, drovak_simulate(model))   % true
%
%   See also DROVAK_SIMULATE, DROVAK_EXAMPLE_MODEL.

  if nargin < 3
    error('drovak:wrapper:option', 'drovak_draws: SEED, N and T are needed');
  end
  count = @(v) is_whole_number(v, 0, 2^31 - 1);
  if ~count(N) || ~count(T)
    error('drovak:wrapper:option', ...
          'drovak_draws: N and T must be whole numbers in 0..2147483647');
  end
  N = double(N);
  T = double(T);
  range = @(v) isnumeric(v) && numel(v) == 2;
  o = parse_options('drovak_draws', 'drovak:wrapper:option', varargin, ...
                    {'stream', 0, @(v) isnumeric(v) && isscalar(v), ...
                     'a numeric scalar'
                     'slots', [1, N], range, '[first last]'
                     'periods', [1, T], range, '[first last]'});
  check_range('slots', o.slots, N);
  check_range('periods', o.periods, T);

  u = drovak_draws_mex(seed, o.stream, double(o.slots(:)'), ...
                       double(o.periods(:)'));
  args = drovak_arguments();
  names = {args(cellfun(@(s) isequal(s, {'N', 'T'}), {args.shape})).name};
  d = struct();
  for k = 1:numel(names)
    d.(names{k}) = u(:, :, k);
  end
end

function check_range(name, r, n)
% [first last] within 1..n, whole; last = first - 1 selects none.
  r = double(r);
  if ~(all(r == fix(r)) && r(1) >= 1 && r(2) >= r(1) - 1 && r(2) <= n)
    error('drovak:wrapper:option', ...
          'drovak_draws: ''%s'' must be whole numbers [first last] with 1 <= first and first - 1 <= last <= %d', ...
          name, n);
  end
end

% Tests (Octave: test drovak_draws, pkg test drovak).
%!function digest = md5_of(x)
%!  % The same digest means the same bits.
%!  bytes = typecast(x(:), 'uint8');
%!  digest = hash('md5', char(bytes(:)'));
%!endfunction

%!function err = error_of(f)
%!  err = [];
%!  try
%!    f();
%!  catch err
%!  end
%!endfunction

%!test
%! % The draws of seed 11, stream 2, bit for bit; a seeded call makes
%! % these same draws; a block of slots and periods is the same block of
%! % the whole.
%! d = drovak_draws(11, 200, 8, 'stream', 2);
%! names = fieldnames(d);
%! assert(numel(names), 8);
%! all_draws = [];
%! for k = 1:numel(names)
%!   u = d.(names{k});
%!   assert(size(u), [200, 8]);
%!   assert(all(u(:) >= 0 & u(:) < 1));
%!   all_draws = [all_draws; u(:)];
%! end
%! assert(md5_of(all_draws), '417b30146de57d3d81bb90ceaacd549e');
%! model = drovak_example_model('N', 200, 'T', 8, 'L', 3, 'S', 4, 'G', 2, ...
%!                              'seed', 3, 'draws', false);
%! with_draws = model;
%! for k = 1:numel(names)
%!   with_draws.(names{k}) = d.(names{k});
%! end
%! assert(md5_of(drovak_simulate(with_draws)), ...
%!        md5_of(drovak_simulate(model, 'seed', 11, 'stream', 2)));
%! block = drovak_draws(11, 200, 8, 'stream', 2, 'slots', [5, 9], 'periods', [2, 3]);
%! for k = 1:numel(names)
%!   assert(md5_of(block.(names{k})), md5_of(d.(names{k})(5:9, 2:3)));
%! end
%! none = drovak_draws(11, 200, 8, 'slots', [5, 4]);
%! assert(size(none.u_exit), [0, 8]);

%!test
%! % Refusals: the identifier, and the message names the argument.
%! cases = {
%!   @() drovak_draws(1, 10), 'drovak:wrapper:option', 'SEED, N and T are needed'
%!   @() drovak_draws(1, -1, 5), 'drovak:wrapper:option', 'N and T must be whole numbers'
%!   @() drovak_draws(1, 10, 5, 'slots', [3, 11]), 'drovak:wrapper:option', '''slots'''
%!   @() drovak_draws(1, 10, 5, 'periods', [0, 2]), 'drovak:wrapper:option', '''periods'''
%!   @() drovak_draws(-1, 10, 5), 'drovak:seed', 'argument 1 (seed) must be a whole number'
%!   @() drovak_draws(1.5, 10, 5), 'drovak:seed', 'got 1.5'
%! };
%! for k = 1:rows(cases)
%!   err = error_of(cases{k, 1});
%!   assert(~isempty(err), 'case %d: no error', k);
%!   assert(err.identifier, cases{k, 2});
%!   assert(~isempty(strfind(err.message, cases{k, 3})), ...
%!          'case %d: the message is "%s"', k, err.message);
%! end
