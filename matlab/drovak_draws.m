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
