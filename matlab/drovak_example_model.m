function model = drovak_example_model(varargin)
%DROVAK_EXAMPLE_MODEL A valid, realistic panel model for drovak_simulate.
%   MODEL = DROVAK_EXAMPLE_MODEL() builds a model of 10000 agents over 40
%   periods.
%   MODEL = DROVAK_EXAMPLE_MODEL('N', N, 'T', T, 'L', L, 'S', S, 'G', G,
%   'seed', SEED, 'regime_end', R) sets any of the sizes (names are not case
%   sensitive):
%     N           agent slots (default 10000, at least 0)
%     T           periods (default 40, at least 0)
%     L           levels (default 8, at least 1)
%     S           sites (default 16, at least 1)
%     G           groups (default 4, at least 1)
%     seed        seed of the draws, a whole number in 0..2^32-1 (default 1)
%     regime_end  last period of regime 2 (default floor(T/2))
%     draws       false to leave out the eight draw arrays (default true),
%                 for a seeded call: drovak_simulate(model, 'seed', s)
%
%   MODEL is a struct with one field per argument of DROVAK_ARGUMENTS, each
%   of the class the module needs. Every number comes from a generator of
%   this file (two combined multiplicative congruential generators), so
%   the same options give the same model in MATLAB and in Octave, whatever
%   the state of rand. The model:
%   - slice 1 (init_history is its first slice only) mixes the states of
%     DROVAK_STATES; idle agents hold no site, the others a site in 1..S; levels
%     lean to the low end; identifiers are 1..N; the per-period records are
%     0;
%   - draws are uniform in (0, 1);
%   - site and group weights are multiples of 2^-20 that sum to exactly 1,
%     and every row of site_cdf is nondecreasing and ends at exactly 1, most
%     of its weight on staying at the same site;
%   - sites have an attractiveness that raises their weight, their value and
%     their acceptance by agents, and lowers their admission rate; higher
%     levels raise values, offer chances and admission; offers grow a little
%     more frequent over the periods.
%
%   Example:
%     model = drovak_example_model('N', 1e5, 'T', 40, 'seed', 7);
%     history = drovak_simulate(model);
%
%   See also DROVAK_SIMULATE, DROVAK_PLOT_STATES, DROVAK_ARGUMENTS.

  o = options(varargin);
  N = o.n; T = o.t; L = o.l; S = o.s; G = o.g;
  g = generator(o.seed);
  [fields, f] = drovak_fields();
  [states, code] = drovak_states();

  % Attributes of sites and groups.
  [attr, g] = uniforms(g, S);                  % site attractiveness, S x 1
  [gu, g] = uniforms(g, G);
  group_shift = gu - 0.5;                      % G x 1, in (-0.5, 0.5)
  site_weights = dyadic(0.5 + attr);
  group_weights = dyadic(0.5 + gu);
  site_cdf = zeros(S, S);
  for r = 1:S
    w = 0.3 * (0.5 + attr) / sum(0.5 + attr);  % moves lean to good sites
    w(r) = w(r) + 0.7;                         % most agents stay
    site_cdf(r, :) = cumsum(dyadic(w))';
  end

  % Slice 1: a mix of states with consistent records.
  [u, g] = uniforms(g, 5 * N);
  u = reshape(u, max(N, 0), 5);
  % Shares of IDLE, TRACK1, TRACK2, TRACK1_OPEN and TRACK2_OPEN, in code
  % order.
  codes = [states.code]';
  state = codes(category(u(:, 1), cumsum([0.35; 0.30; 0.20; 0.08; 0.07])));
  level_a = min(L, 1 + floor(L * u(:, 2) .^ 2));
  level_b = min(L, 1 + floor(L * u(:, 3) .^ 2));
  site = category(u(:, 4), cumsum(site_weights));
  site(state == code.IDLE) = 0;
  group = category(u(:, 5), cumsum(group_weights));
  init = zeros(N, numel(fields));
  init(:, f.agent_id) = (1:N)';
  init(:, f.state) = state;
  init(:, f.level_a) = level_a;
  init(:, f.level_b) = level_b;
  init(:, f.site) = site;
  init(:, f.group) = group;

  model = struct();
  model.init_history = init;
  model.n_agents = int32(N);
  model.n_periods = int32(T);
  model.regime_end = int32(o.regime_end);
  model.n_levels = int32(L);
  model.n_sites = int32(S);
  model.n_groups = int32(G);
  % The draw arguments (those of one value per slot and period), in order.
  args = drovak_arguments();
  draws = {args(cellfun(@(d) isequal(d, {'N', 'T'}), {args.shape})).name};
  if o.draws
    for k = 1:numel(draws)
      [u, g] = uniforms(g, N * T);
      model.(draws{k}) = reshape(u, N, T);
    end
  else % the same model but its draws: the generator jumps over them
    g = skip(g, numel(draws) * N * T);
  end
  model.site_weights = site_weights;
  model.group_weights = group_weights;
  model.p_exit = 0.02;
  model.p_level = 0.10;
  model.p_regroup = 0.25;
  model.p_drop = [0.03; 0.05];
  model.site_cdf = site_cdf;

  % Index grids, each shaped to broadcast along its own dimension.
  a = reshape((1:L)' / L, L, 1);               % level_a, scaled to (0, 1]
  b = reshape((1:L)' / L, 1, L);               % level_b
  s3 = reshape(attr, 1, 1, S);                 % site in third place
  g3 = reshape(group_shift, 1, 1, G);          % group in third place
  g4 = reshape(group_shift, 1, 1, 1, G);       % group in fourth place
  c5 = reshape(attr, 1, 1, 1, 1, S);           % candidate in fifth place
  trend = 1 + 0.3 * ((1:T) - 1) / max(T - 1, 1);
  t4 = reshape(trend, [1, 1, 1, T]);
  t5 = reshape(trend, [1, 1, 1, 1, T]);
  regime = reshape([0, 1], [1, 1, 1, 2]);

  model.value_t1 = 1 + 4 * a + 1 * b + 2 * s3 + 0.5 * regime;
  model.value_t2 = 1 + 1 * a + 4 * b + 2 * s3 + 0.5 * regime;

  model.chance0_t2 = clip(0.10 + 0.25 * b + 0.05 * g3 + 0 * a, t4);
  model.chance0_t1 = clip(0.10 + 0.25 * a + 0.05 * g3 + 0 * b, t4);
  model.chance3_t1 = clip(0.06 + 0.15 * a + 0.10 * (1 - s3) + 0.05 * g4 + 0 * b, t5);
  model.chance3_t2 = clip(0.04 + 0.15 * b + 0.10 * (1 - s3) + 0.05 * g4 + 0 * a, t5);
  model.chance4_t2 = clip(0.06 + 0.15 * b + 0.10 * (1 - s3) + 0.05 * g4 + 0 * a, t5);
  model.chance4_t1 = clip(0.04 + 0.15 * a + 0.10 * (1 - s3) + 0.05 * g4 + 0 * b, t5);

  % Decision tables: 1 with the probability given, else 0.
  one_llgt = ones(L, L, G, T);
  one_llsgt = ones(L, L, S, G, T);
  one_llsgst = ones(L, L, S, G, S, T);
  % An idle agent mostly tries the track on which its level is higher.
  [model.rule0_track, g] = decide(g, one_llgt .* (0.1 + 0.8 * (a >= b)));
  % Idle acceptance of a candidate (third place) rises with its
  % attractiveness; admission rises with the level and falls with it.
  [model.accept0_t2, g] = decide(g, one_llsgt .* (0.4 + 0.5 * s3));
  [model.admit_t2, g] = decide(g, one_llsgt .* (0.5 + 0.4 * b - 0.3 * s3));
  [model.accept0_t1, g] = decide(g, one_llsgt .* (0.4 + 0.5 * s3));
  [model.admit_t1, g] = decide(g, one_llsgt .* (0.5 + 0.4 * a - 0.3 * s3));
  % Settled agents leave poor sites more often; low levels quit more.
  [model.rule1_leave, g] = decide(g, one_llsgt .* (0.04 + 0.10 * (1 - s3)));
  [model.rule1_quit, g] = decide(g, one_llsgt .* (0.6 - 0.4 * a));
  [model.rule2_leave, g] = decide(g, one_llsgt .* (0.04 + 0.10 * (1 - s3)));
  [model.rule2_quit, g] = decide(g, one_llsgt .* (0.6 - 0.4 * b));
  % Open agents: mostly try their own track, accept a candidate (fifth
  % place) better than their site (third), and settle now and then.
  better = 0.1 + 0.8 * (c5 > s3);
  [model.rule3_track, g] = decide(g, one_llsgt .* 0.7);
  [model.accept3_t1, g] = decide(g, one_llsgst .* better);
  [model.rule3_settle, g] = decide(g, one_llsgt .* 0.35);
  [model.accept3_t2, g] = decide(g, one_llsgst .* (0.8 * better));
  [model.rule4_track, g] = decide(g, one_llsgt .* 0.7);
  [model.accept4_t2, g] = decide(g, one_llsgst .* better);
  [model.rule4_settle, g] = decide(g, one_llsgt .* 0.35);
  model.accept4_t1 = decide(g, one_llsgst .* (0.8 * better));
end

function o = options(given)
% The sizes, the seed and regime_end, as doubles.
  % name, default, lowest, highest
  limits = {
    'n',          10000, 0,      2^31 - 1
    't',          40,    0,      2^31 - 1
    'l',          8,     1,      2^31 - 1
    's',          16,    1,      2^31 - 1
    'g',          4,     1,      2^31 - 1
    'seed',       1,     0,      2^32 - 1
    'regime_end', [],    -2^31,  2^31 - 1
  };
  rows = cell(size(limits, 1), 4);
  for r = 1:size(limits, 1)
    [low, high] = limits{r, 3:4};
    rows(r, :) = {limits{r, 1}, limits{r, 2}, ...
                  @(v) is_whole_number(v, low, high), ...
                  sprintf('a whole number in %d..%d', low, high)};
  end
  rows(end + 1, :) = {'draws', true, ...
                     @(v) isscalar(v) && (islogical(v) || v == 0 || v == 1), ...
                     'true or false'};
  o = parse_options('drovak_example_model', 'drovak:example:option', given, rows);
  for r = 1:size(limits, 1)
    o.(limits{r, 1}) = double(o.(limits{r, 1}));
  end
  if isempty(o.regime_end)
    o.regime_end = floor(o.t / 2);
  end
end

function p = clip(p, trend)
% Chances scaled by the period's trend, kept within [0, 1].
  p = min(max(p .* trend, 0), 1);
end

function w = dyadic(w)
% Weights proportional to w, as multiples of 2^-20 summing to exactly 1,
% so their running sum ends at exactly 1.
  unit = 2^20;
  q = floor(w(:) / sum(w) * unit);
  [~, order] = sort(w(:) / sum(w) * unit - q, 'descend');
  short = unit - sum(q);
  q(order(1:short)) = q(order(1:short)) + 1;
  w = q / unit;
end

function k = category(u, cum)
% 1 + the number of entries of cum below each draw: the category drawn.
  k = ones(size(u));
  for j = 1:numel(cum) - 1
    k = k + (u > cum(j));
  end
end

function [y, g] = decide(g, p)
% int32 1 where a uniform draw falls below p, else 0, in p's shape.
  [u, g] = uniforms(g, numel(p));
  y = int32(reshape(u, size(p)) < p);
end

% --- The generator -------------------------------------------------------
% Two multiplicative congruential generators (multipliers 40014 and 40692,
% moduli 2147483563 and 2147483399) combined by difference, giving values in
% (0, 1). Vectors are filled by doubling: x(k + len) = x(k) * a^len mod m.
% Every product is split so that no intermediate exceeds 2^48, exact in
% double arithmetic, which makes the stream the same on every host.

function g = generator(seed)
  g.m = [2147483563, 2147483399];
  g.a = [40014, 40692];
  g.x = [1 + mod(seed, g.m(1) - 1), 1 + mod(seed * 69069 + 1, g.m(2) - 1)];
end

function [u, g] = uniforms(g, n)
% n values in (0, 1) as an n x 1 column, and the generator moved on.
  if n <= 0
    u = zeros(0, 1);
    return;
  end
  x = zeros(n, 2);
  for c = 1:2
    m = g.m(c);
    x(1, c) = mulmod(g.x(c), g.a(c), m);
    len = 1;
    p = g.a(c);                                % a^len mod m
    while len < n
      take = min(len, n - len);
      x(len + 1:len + take, c) = mulmod(x(1:take, c), p, m);
      p = mulmod(p, p, m);
      len = len + take;
    end
    g.x(c) = x(n, c);
  end
  z = mod(x(:, 1) - x(:, 2), g.m(1) - 1);
  z(z == 0) = g.m(1) - 1;
  u = z / g.m(1);
end

function g = skip(g, n)
% The generator moved on by n values without making them: x * a^n mod m.
  for c = 1:2
    m = g.m(c);
    p = g.a(c);                                % a^(2^j) mod m
    k = n;
    while k > 0
      if mod(k, 2) == 1
        g.x(c) = mulmod(g.x(c), p, m);
      end
      p = mulmod(p, p, m);
      k = floor(k / 2);
    end
  end
end

function r = mulmod(x, p, m)
% mod(x .* p, m) for x and p in 0..m-1 (m < 2^31), exactly.
  high = floor(p / 65536);
  low = p - 65536 * high;
  r = mod(mod(x * high, m) * 65536 + x * low, m);
end

% Tests (Octave: test drovak_example_model, pkg test drovak).
%!function digest = md5_of(x)
%!  % The same digest means the same bits.
%!  bytes = typecast(x(:), 'uint8');
%!  digest = hash('md5', char(bytes(:)'));
%!endfunction

%!test
%! % Every argument, of its class; the same options give the same model,
%! % whatever the state of rand, bit for bit on every host.
%! rand('seed', 1);
%! m = drovak_example_model('N', 50, 'T', 5, 'L', 3, 'S', 4, 'G', 2, 'seed', 9);
%! args = drovak_arguments();
%! assert(fieldnames(m)', {args.name});
%! for k = 1:numel(args)
%!   assert(class(m.(args(k).name)), args(k).class);
%! end
%! assert(size(m.init_history), [50, 10]);
%! assert(md5_of(m.init_history), '301b6b3e990bf05354937cf71f7d7411');
%! assert(md5_of(m.u_exit), '80507e7e99e54d9686383d0ee5df13cd');
%! assert(md5_of(m.value_t1), '675cf2194c3f6ea67f412e386e709a7d');
%! rand('seed', 2);
%! again = drovak_example_model('n', 50, 't', 5, 'l', 3, 's', 4, 'g', 2, 'seed', 9);
%! for k = 1:numel(args)
%!   assert(md5_of(again.(args(k).name)), md5_of(m.(args(k).name)));
%! end
%! other = drovak_example_model('N', 50, 'T', 5, 'L', 3, 'S', 4, 'G', 2, 'seed', 10);
%! assert(~strcmp(md5_of(other.u_exit), md5_of(m.u_exit)));

%!test
%! % Weights sum to exactly 1, site_cdf rows rise to exactly 1, and
%! % 'draws', false leaves out the eight draw arrays and nothing else.
%! m = drovak_example_model('N', 30, 'T', 4, 'S', 7, 'G', 3, 'seed', 4);
%! assert(sum(m.site_weights), 1);
%! assert(sum(m.group_weights), 1);
%! assert(all(all(diff(m.site_cdf, 1, 2) >= 0)));
%! assert(m.site_cdf(:, end), ones(7, 1));
%! s = drovak_example_model('N', 30, 'T', 4, 'S', 7, 'G', 3, 'seed', 4, 'draws', false);
%! assert(sort(setdiff(fieldnames(m), fieldnames(s)))', ...
%!        {'u_candidate', 'u_chance', 'u_drop', 'u_exit', 'u_group', 'u_level', ...
%!         'u_regroup', 'u_site'});

%!error <drovak_example_model: 'n' must be a whole number in 0..2147483647> drovak_example_model('N', -1)
%!error <unknown option 'bogus'> drovak_example_model('bogus', 1)
%!error <'seed' must be a whole number in 0..4294967295> drovak_example_model('seed', 2^32)
%!error <'l' must be a whole number in 1..2147483647> drovak_example_model('L', 0)
%!error id=drovak:example:option drovak_example_model('G', 1.5)
%!error id=drovak:example:option drovak_example_model('N')
