function test_agreement()
% The module and the library agree bit for bit: random models of many sizes
% (with NaN payloads, -0.0, values that meet their thresholds exactly,
% vacant slots and states outside 0..4, negative sizes) run through
% drovak_mex and through the C++ program drovak_write_history, and the two
% histories must be identical element by element, bits included; a model
% on which the simulation stops must stop both with the same message.
% drovak_simulate with 1 and with several threads must agree as well.
% drovak_write_history itself refuses malformed model files.
% DROVAK_TEST_SCALE shrinks the large plans (see size_scale).

  exe = fullfile(getenv('DROVAK_BUILD_DIR'), 'tests', 'drovak_write_history');
  if isempty(getenv('DROVAK_BUILD_DIR')) || ~exist(exe, 'file')
    error('test_agreement: %s not found (set DROVAK_BUILD_DIR and build it)', exe);
  end
  [~, ~, endian] = computer();
  if endian ~= 'L'
    error('test_agreement: the model file is written little-endian only');
  end
  saved = rand('twister'); %#ok<RAND>
  restore_rand = onCleanup(@() rand('twister', saved)); %#ok<RAND,NASGU>

  % name, N, T, L, S, G, layout of init_history, extras, seeds
  cases = {
    'one slot, one period',        1,  1, 1, 1, 1, 'full',  '',          1:4
    'no periods',                  5,  0, 2, 3, 2, 'full',  '',          1:2
    'negative periods',            4, -2, 2, 2, 1, 'full',  '',          1
    'no agents',                   0,  4, 2, 3, 2, 'full',  '',          1
    'negative agents',            -3,  2, 2, 2, 2, 'full',  '',          1
    'one level, site and group',  12,  6, 1, 1, 1, 'full',  '',          1:3
    'small',                       7,  5, 3, 4, 2, 'full',  '',          1:6
    'small, first slice only',    30,  8, 2, 5, 3, 'slice', '',          1:3
    'vacant slots, odd states',   40,  6, 3, 4, 2, 'full',  'vacancies', 1:6
    'wide tables',                25,  4, 5, 7, 4, 'full',  'vacancies', 1:2
    'many slots',               3000, 12, 4, 6, 3, 'slice', 'vacancies', 1
  };
  scale = size_scale();
  for c = 1:size(cases, 1)
    for seed = cases{c, 9}
      plan = struct('N', scaled(cases{c, 2}, scale, 1000), 'T', cases{c, 3}, 'L', cases{c, 4}, ...
                    'S', cases{c, 5}, 'G', cases{c, 6}, ...
                    'layout', cases{c, 7}, 'extra', cases{c, 8});
      values = random_model(plan, seed);
      where = sprintf('%s (seed %d)', cases{c, 1}, seed);
      ref = compare(exe, values, where);
      if ref.fault
        error('test_agreement: %s: the model is valid but the run stopped: %s', ...
              where, ref.message);
      end
    end
  end

  % Faults the simulation must stop on, each placed where period 1 reaches
  % it: both sides stop, with the same message.
  injections = {
    'level_a 0 of a settled agent'
    'level_b above n_levels of a settled agent'
    'site above n_sites of a settled agent'
    'NaN site of an open agent'
    'group 0 of an idle agent'
    'u_group above the group weights on an exit'
    'u_candidate above the site weights'
    'u_site above its site_cdf row'
  };
  for k = 1:numel(injections)
    plan = struct('N', 9, 'T', 3, 'L', 3, 'S', 4, 'G', 2, 'layout', 'full', ...
                  'extra', '');
    values = random_model(plan, 100 + k);
    values = inject(values, injections{k});
    ref = compare(exe, values, injections{k});
    if ~ref.fault
      error('test_agreement: %s: the library did not stop', injections{k});
    end
  end

  check_refusals(exe);

  % drovak_simulate: one thread and several give the library's history.
  % At least four blocks of slots (1024 each) for the threads to share.
  plan = struct('N', scaled(20000, scale, 4096), 'T', 6, 'L', 3, 'S', 5, 'G', 2, 'layout', 'slice', ...
                'extra', 'vacancies');
  values = random_model(plan, 7);
  args = drovak_arguments();
  model = cell2struct(values(:), {args.name}, 1);
  ref = run_library(exe, values, 1);
  for threads = [1, 3, 8]
    h = drovak_simulate(model, 'threads', threads);
    check_same(ref.history, h, sprintf('drovak_simulate, %d threads', threads));
  end
  ref4 = run_library(exe, values, 4);
  check_same(ref.history, ref4.history, 'the library, 4 threads');
end

function scale = size_scale()
% DROVAK_TEST_SCALE, a factor in (0, 1] (1 when unset), shrinks the large
% plans for slow runs such as the sanitizer build, where building the
% models in Octave takes most of the time.
  text = getenv('DROVAK_TEST_SCALE');
  if isempty(text)
    scale = 1;
    return;
  end
  scale = str2double(text);
  % Above 0 and at most 1; NaN (not a number) fails both.
  if ~(scale > 0 && scale <= 1)
    error('test_agreement: DROVAK_TEST_SCALE must be in (0, 1], not "%s"', text);
  end
end

function N = scaled(N, scale, least)
% N slots times the scale, but never fewer than `least`; counts at or
% below `least` (the small plans, where the edge cases are) stay as they
% are.
  if N > least   % false for the small and negative counts
    N = max(least, round(N * scale));
  end
end

function ref = compare(exe, values, where)
% Runs both sides on one model and checks that they agree.
  ref = run_library(exe, values, 1);
  try
    h = drovak_mex(values{:});
    err = [];
  catch e
    err = e;
  end
  if ref.fault
    if isempty(err)
      error('test_agreement: %s: the library stopped (%s), the module did not', ...
            where, ref.message);
    end
    if ~strcmp(err.identifier, 'drovak:simulation') || ...
       isempty(strfind(err.message, ref.message))
      error('test_agreement: %s: the library stopped with "%s", the module with %s "%s"', ...
            where, ref.message, err.identifier, err.message);
    end
    return;
  end
  if ~isempty(err)
    error('test_agreement: %s: the module failed (%s: %s), the library did not', ...
          where, err.identifier, err.message);
  end
  check_same(ref.history, h, where);
end

function check_same(want, got, where)
% Equal sizes and equal bits in every element.
  if ~isequal(size(want), size(got)) || ~isa(got, 'double')
    error('test_agreement: %s: history is %s %s, the library''s %s', where, ...
          class(got), mat2str(size(got)), mat2str(size(want)));
  end
  a = typecast(want(:), 'uint64');
  b = typecast(got(:), 'uint64');
  diff = find(a ~= b);
  if ~isempty(diff)
    p = diff(1) - 1;
    N = size(want, 1);
    error(['test_agreement: %s: %d elements differ, the first at slot %d, ' ...
           'field %d, slice %d: library %.17g (%s), module %.17g (%s)'], ...
          where, numel(diff), mod(p, N) + 1, mod(floor(p / N), 10) + 1, ...
          floor(p / (10 * N)) + 1, want(diff(1)), bits(want(diff(1))), ...
          got(diff(1)), bits(got(diff(1))));
  end
end

function text = bits(x)
% The 64 bits of a double in hexadecimal.
  w = typecast(x, 'uint32');
  text = sprintf('%08X%08X', w(2), w(1));
end

function ref = run_library(exe, values, threads)
% The library's result for the model, through drovak_write_history.
  model_file = [tempname(), '.model'];
  out_file = [tempname(), '.history'];
  cleanup = onCleanup(@() remove_files({model_file, out_file})); %#ok<NASGU>
  write_model(model_file, values);
  cmd = sprintf('%s %s %s %d', shell_quote(exe), shell_quote(model_file), ...
                shell_quote(out_file), threads);
  [status, output] = system(cmd);
  if status ~= 0
    error('test_agreement: drovak_write_history failed (%d): %s', status, output);
  end
  ref = read_history(out_file);
end

function write_model(file, values)
  write_bytes(file, model_bytes(values));
end

function bytes = model_bytes(values)
% The model file of drovak_write_history, as a row of bytes: magic, count,
% then per argument class code, rank, dimensions and raw little-endian
% elements.
  parts = cell(1, 2 + numel(values));
  parts{1} = uint8('DRVKMOD1');
  parts{2} = typecast(uint32(numel(values)), 'uint8');
  for k = 1:numel(values)
    x = values{k};
    if isa(x, 'double')
      code = 1;
    elseif isa(x, 'int32')
      code = 2;
    else
      error('test_agreement: argument %d is %s', k, class(x));
    end
    dims = size(x);
    parts{2 + k} = [uint8([code, numel(dims)]), ...
                    typecast(uint64(dims), 'uint8'), ...
                    reshape(typecast(x(:), 'uint8'), 1, [])];
  end
  bytes = [parts{:}];
end

function write_bytes(file, bytes)
  fid = fopen(file, 'w');
  if fid < 0
    error('test_agreement: cannot create %s', file);
  end
  count = fwrite(fid, bytes, 'uint8');
  if fclose(fid) ~= 0 || count ~= numel(bytes)
    error('test_agreement: cannot write %s', file);
  end
end

function check_refusals(exe)
% drovak_write_history refuses malformed model files and arguments with a
% message and exit status 1, and writes no output then.
  [~, num] = drovak_arguments();
  plan = struct('N', 4, 'T', 2, 'L', 2, 'S', 3, 'G', 2, 'layout', 'full', ...
                'extra', '');
  good = random_model(plan, 3);
  valid = model_bytes(good);
  header = valid(1:12);
  huge = @(dims) [header, uint8([1, numel(dims)]), typecast(uint64(dims), 'uint8')];
  short_draws = good;
  short_draws{num.u_exit} = good{num.u_exit}(:, 1);
  wrong_class = good;
  wrong_class{num.u_site} = int32(good{num.u_site});
  empty_size = good;
  empty_size{num.n_sites} = zeros(0, 1, 'int32');
  too_large = good;
  too_large{num.n_levels} = int32(2147483647);   % value_t1: (2^31-1)^2 * 3 * 2 elements
  few = good(1:end - 1);
  % what, model bytes, extra arguments, text the message must hold
  cases = {
    'an empty file',         uint8([]),                    '',     'ends inside'
    'a wrong magic',         [uint8('X'), valid(2:end)],   '',     'magic'
    'a cut header',          valid(1:10),                  '',     'ends inside'
    'an argument short',     model_bytes(few),             '',     sprintf('%d arguments', numel(few))
    'a cut last argument',   valid(1:end - 1),             '',     'fewer than'
    'a trailing byte',       [valid, uint8(0)],            '',     'after the last'
    'a rank of 9',           [header, uint8([1, 9])],      '',     'rank 9'
    'dimensions of 2^64',    huge([2^32, 2^32]),           '',     'too large'
    'dimensions past the end', huge([2^31, 10]),           '',     'fewer than'
    'a draw matrix too short', model_bytes(short_draws),   '',     [argument_text('u_exit')]
    'u_site as int32',       model_bytes(wrong_class),     '',     [argument_text('u_site')]
    'an empty n_sites',      model_bytes(empty_size),      '',     [argument_text('n_sites') ' is empty']
    'sizes beyond 64 bits',  model_bytes(too_large),       '',     'too many elements'
    'THREADS 0',             valid,                        '0',    'THREADS'
    'THREADS 1025',          valid,                        '1025', 'THREADS'
    'THREADS x',             valid,                        'x',    'THREADS'
  };
  model_file = [tempname(), '.model'];
  out_file = [tempname(), '.history'];
  cleanup = onCleanup(@() remove_files({model_file, out_file})); %#ok<NASGU>
  for c = 1:size(cases, 1)
    write_bytes(model_file, cases{c, 2});
    cmd = sprintf('%s %s %s %s', shell_quote(exe), shell_quote(model_file), ...
                  shell_quote(out_file), cases{c, 3});
    [status, output] = system([cmd, ' 2>&1']);
    if status ~= 1 || isempty(strfind(output, cases{c, 4})) || exist(out_file, 'file')
      error('test_agreement: %s: drovak_write_history gave %d "%s"', ...
            cases{c, 1}, status, strtrim(output));
    end
  end
  write_bytes(model_file, valid);
  [status, output] = system(sprintf('%s %s %s 3', shell_quote(exe), ...
                                    shell_quote(model_file), shell_quote(out_file)));
  if status ~= 0 || ~exist(out_file, 'file')
    error('test_agreement: a valid model file was refused: %s', output);
  end
end

function ref = read_history(file)
% The output of drovak_write_history: a history or a fault message.
  fid = fopen(file, 'r');
  if fid < 0
    error('test_agreement: drovak_write_history wrote no %s', file);
  end
  bytes = fread(fid, Inf, '*uint8')';
  fclose(fid);
  if numel(bytes) < 9 || ~isequal(char(bytes(1:8)), 'DRVKHIS1')
    error('test_agreement: %s is not a history file', file);
  end
  ref = struct('fault', bytes(9) == 1, 'message', '', 'history', []);
  if ref.fault
    len = double(typecast(bytes(10:17), 'uint64'));
    ref.message = char(bytes(18:17 + len));
    return;
  end
  dims = double(typecast(bytes(11:34), 'uint64'));
  data = typecast(bytes(35:end), 'double');
  if bytes(10) ~= 3 || numel(data) ~= prod(dims)
    error('test_agreement: %s is malformed', file);
  end
  ref.history = reshape(data, dims(:)');
end

function q = shell_quote(text)
% text as one shell word, whatever it holds.
  q = ['''', strrep(text, '''', '''\'''''), ''''];
end

function remove_files(files)
  for k = 1:numel(files)
    if exist(files{k}, 'file')
      delete(files{k});
    end
  end
end

% --- Random models ---------------------------------------------------------

function values = random_model(plan, seed)
% A model of the given sizes whose values lean on the edges. Draws stay
% within their tables and slice 1 within its ranges, so the run completes.
% plan: N, T, L, S, G (negative sizes give empty dimensions), layout 'full'
% (N x 10 x (T+1), later slices holding junk) or 'slice' (N x 10), extra ''
% or 'vacancies' (vacant slots and states outside 0..4 in slice 1).
  rand('twister', seed); %#ok<RAND>
  N = max(plan.N, 0); T = max(plan.T, 0);
  L = max(plan.L, 0); S = max(plan.S, 0); G = max(plan.G, 0);
  [args, num] = drovak_arguments();
  n_states = numel(drovak_states());
  values = cell(1, numel(args));

  values{num.n_agents} = int32(plan.N);
  values{num.n_periods} = int32(plan.T);
  values{num.regime_end} = int32(uniform_int([-1, T + 1]));
  values{num.n_levels} = int32(plan.L);
  values{num.n_sites} = int32(plan.S);
  values{num.n_groups} = int32(plan.G);

  % Probabilities, weights and the site chain.
  p_exit = pick([0, 0.25 * rand(), 0.25 * rand(), 0.1, 0.05]);
  p = [probability(), probability(), probability(), probability()];
  values{num.p_exit} = p_exit;
  values{num.p_level} = p(1);
  values{num.p_regroup} = p(2);
  values{num.p_drop} = p(3:4)';
  site_weights = weights(S);
  group_weights = weights(G);
  values{num.site_weights} = site_weights;
  values{num.group_weights} = group_weights;
  site_cdf = zeros(S, S);
  for r = 1:S
    site_cdf(r, :) = cdf_row(S);
  end
  values{num.site_cdf} = site_cdf;

  % Value and chance tables; chance values mostly from a pool that the
  % offer draws use as well, so that they meet exactly.
  values{num.value_t1} = table_values([L, L, S, 2]);
  values{num.value_t2} = table_values([L, L, S, 2]);
  pool = [0, 1, 0.5, rand(), rand(), rand()];
  sizes = struct('N', N, 'T', T, 'L', L, 'S', S, 'G', G);
  for k = find(strncmp({args.name}, 'chance', 6))
    values{k} = chances(arg_dims(args(k), sizes), pool);
  end
  for k = decision_tables(args)
    values{k} = rules(arg_dims(args(k), sizes));
  end

  % Draws, each kind with the values it is compared with as its edges.
  site_cum = cumsum(site_weights);
  group_cum = cumsum(group_weights);
  entries = site_cdf(~isnan(site_cdf));
  values{num.u_exit} = draws(N, T, p_exit, 0.04);
  values{num.u_chance} = draws(N, T, pool, 0.4);
  values{num.u_candidate} = min_keep_nan(draws(N, T, site_cum, 0.3), last(site_cum));
  values{num.u_drop} = draws(N, T, p(3:4), 0.2);
  values{num.u_site} = min_keep_nan(draws(N, T, entries, 0.3), 1);
  values{num.u_level} = draws(N, T, p(1), 0.2);
  values{num.u_regroup} = draws(N, T, p(2), 0.2);
  values{num.u_group} = min_keep_nan(draws(N, T, group_cum, 0.3), last(group_cum));

  % Slice 1.
  vacancies = strcmp(plan.extra, 'vacancies');
  first = zeros(N, 10);
  for i = 1:N
    state = uniform_int([0, n_states - 1]);
    ids = [i, 100 + i, 1e9 + i, 0.5 + i, -0, nan_with_payload()];
    site = 0;
    if state ~= 0
      site = index_value(S);
    elseif rand() < 0.3   % an idle agent's site is not read
      site = pick([index_value(S), nan_with_payload()]);
    end
    if state == 0 && rand() < 0.2
      state = -0;
    end
    first(i, :) = [pick(ids), state, index_value(L), index_value(L), site, ...
                   junk(), junk(), index_value(G), junk(), junk()];
    if vacancies && rand() < 0.15
      first(i, [1 2 3 4 5 8]) = [pick([0, -0]), pick([0, -0]), 0, 0, 0, ...
                                 pick([0, -0])];
    elseif vacancies && rand() < 0.05
      first(i, 2) = pick([5, 1.5, NaN, -1, 4.000000000000001, -3, 1e9, Inf]);
    end
  end
  if strcmp(plan.layout, 'slice') && plan.T >= 1
    values{num.init_history} = first;
  else
    init = zeros(N, 10, T + 1);
    init(:, :, 1) = first;
    later = init(:, :, 2:end);
    for k = 1:numel(later)
      later(k) = pick([3, nan_with_payload()]);
    end
    init(:, :, 2:end) = later;
    values{num.init_history} = init;
  end
end

function values = inject(values, what)
% Places one fault in slot 2 of a valid model, where period 1 meets it.
  [~, num] = drovak_arguments();
  [~, f] = drovak_fields();
  N = double(values{num.n_agents});
  S = double(values{num.n_sites});
  G = double(values{num.n_groups});
  init = values{num.init_history};
  settled = [2, 1, 2, 2, 1, 0, 0, 1, 0, 0];   % a settled agent, valid
  switch what
    case 'level_a 0 of a settled agent'
      init(2, :, 1) = settled;
      init(2, f.level_a, 1) = 0;
    case 'level_b above n_levels of a settled agent'
      init(2, :, 1) = settled;
      init(2, f.level_b, 1) = double(values{num.n_levels}) + 1;
    case 'site above n_sites of a settled agent'
      init(2, :, 1) = settled;
      init(2, f.site, 1) = S + 1;
    case 'NaN site of an open agent'
      init(2, :, 1) = [2, 3, 1, 1, NaN, 0, 0, 1, 0, 0];
      values = survives(values);
      values{num.u_drop}(2, 1) = 1;                    % p_drop(1) > 1 fails: kept
    case 'group 0 of an idle agent'
      init(2, :, 1) = [2, 0, 1, 1, 0, 0, 0, 0, 0, 0];
      values = survives(values);
    case 'u_group above the group weights on an exit'
      init(2, :, 1) = [2, 0, 1, 1, 0, 0, 0, 1, 0, 0];
      values{num.p_exit} = 0.5;
      values{num.u_exit}(2, 1) = 0.25;                  % 0.5 < 0.25 fails: exits
      values{num.u_group}(2, 1) = last(cumsum(values{num.group_weights})) + 0.5;
    case 'u_candidate above the site weights'
      init(2, :, 1) = [2, 0, 1, 1, 0, 0, 0, 1, 0, 0];
      values = survives(values);
      values = offers(values, 1, 1, 1);
      values{num.u_candidate}(2, 1) = last(cumsum(values{num.site_weights})) + 0.5;
    case 'u_site above its site_cdf row'
      init(2, :, 1) = settled;
      values = survives(values);
      values{num.u_drop}(2, 1) = 1;                    % p_drop(1) > 1 fails: kept
      values{num.p_drop}(1) = 0.5;
      values{num.rule1_leave}(:) = 0;                       % stays settled, moves site
      values{num.u_site}(2, 1) = 1.5;
    otherwise
      error('test_agreement: unknown injection %s', what);
  end
  values{num.init_history} = init;
  assert(N >= 2 && G >= 1);
end

function values = survives(values)
% Slot 2 survives period 1: p_exit 0.5 < u_exit 0.75.
  [~, num] = drovak_arguments();
  values{num.p_exit} = 0.5;
  values{num.u_exit}(2, 1) = 0.75;
end

function values = offers(values, a, b, g)
% An idle agent at levels (a, b) in group g is offered a candidate in
% period 1 on the track it tries.
  [~, num] = drovak_arguments();
  values{num.u_chance}(2, 1) = 0.25;
  values{num.chance0_t2}(a, b, g, 1) = 0.5;
  values{num.chance0_t1}(a, b, g, 1) = 0.5;
end

function v = probability()
  r = rand();
  if r < 0.05
    v = NaN;
  elseif r < 0.15
    v = 0;
  elseif r < 0.2
    v = 1;
  elseif r < 0.25
    v = 0.5;
  else
    v = rand();
  end
end

function w = weights(n)
% Weights that sum to 1 or very nearly, as a column: equal shares, exact
% dyadic shares with zeros among them, normalised random shares, or shares
% with one negative entry (a running sum that goes down once).
  if n == 0
    w = zeros(0, 1);
    return;
  end
  switch uniform_int([1, 4])
    case 1
      w = repmat(1 / n, n, 1);
    case 2
      total = 2^uniform_int([2, 6]);
      cuts = [0; sort(uniform_int([0, total], n - 1, 1)); total];
      w = diff(cuts) / total;
    case 3
      w = rand(n, 1) .* (rand(n, 1) > 0.15);
      if sum(w) == 0
        w = repmat(1 / n, n, 1);
      else
        w = w / sum(w);
      end
    otherwise
      w = repmat(1 / n, n, 1);
      if n >= 2
        j = uniform_int([1, n - 1]);
        w(j) = w(j) + 0.25;
        w(j + 1) = w(j + 1) - 0.25;
      end
  end
end

function row = cdf_row(S)
% One row of site_cdf ending at exactly 1: sorted uniforms, dyadic steps, a
% single step from 0 to 1, or a row with a NaN or a dip inside.
  switch uniform_int([1, 4])
    case 1
      row = sort(rand(1, S));
    case 2
      row = cumsum(weights(S))';
    case 3
      row = double((1:S) > uniform_int([0, S - 1]));
    otherwise
      row = (1:S) / S;
      if S >= 2
        row(uniform_int([1, S - 1])) = pick([NaN, rand()]);
      end
  end
  row(S) = 1;
end

function t = table_values(dims)
  t = rand(dims) * 20 - 10;
  specials = [0, -0, 1, -3, Inf, -Inf, 1e300, 5e-324];
  for k = find(rand(dims) < 0.2)'
    t(k) = pick(specials);
  end
  for k = find(rand(dims) < 0.1)'
    t(k) = nan_with_payload();
  end
end

function t = chances(dims, pool)
  t = rand(dims);
  r = rand(dims);
  use_pool = r >= 0.05 & r < 0.75;
  t(use_pool) = pool(uniform_int(numel(pool), nnz(use_pool), 1));
  t(r < 0.05) = NaN;
end

function t = rules(dims)
% Integer decisions: 1 with the table's own share, else mostly 0, with 2,
% -1 and the extremes of int32 now and then.
  ones_share = pick([0.1, 0.5, 0.9]);
  t = zeros(dims);
  r = rand(dims);
  t(r < ones_share) = 1;
  rest = find(r >= ones_share & rand(dims) >= 0.8);
  others = [2, -1, 2, -1, 2, -1, 7, -2147483648, 2147483647];
  t(rest) = others(uniform_int(numel(others), numel(rest), 1));
  t = int32(t);
end

function u = draws(N, T, edges, edge_share)
% Uniform draws with the given share taken from edges, and NaN and 0 now
% and then.
  u = rand(N, T);
  r = rand(N, T);
  take = r >= 0.05 & r < 0.05 + edge_share;
  if ~isempty(edges)
    u(take) = edges(uniform_int(numel(edges), nnz(take), 1));
  end
  u(r < 0.03) = NaN;
  u(r >= 0.03 & r < 0.05) = 0;
end

function u = min_keep_nan(u, top)
% Draws above top brought down to it (NaN stays: it draws category 1).
  u(u > top) = top;
end

function v = last(x)
  if isempty(x)
    v = 1;
  else
    v = x(end);
  end
end

function v = index_value(n)
% A value in 1..n, fractional a quarter of the time (2.7 indexes as 2).
  v = uniform_int([1, max(n, 1)]);
  if rand() < 0.25
    v = v + pick([0.5, 0.7, 0.999999999, rand()]);
  end
end

function v = junk()
% Record fields that no step reads: anything, and it must stay as it is.
  if rand() < 0.2
    v = nan_with_payload();
  elseif rand() < 0.3
    v = rand() * 100;
  else
    v = pick([0, -0, 1, 2, -5, 0.25]);
  end
end

function v = nan_with_payload()
% A quiet NaN with a random payload and sign.
  high = uint32(2146959360 + uniform_int([0, 524287]));   % 0x7FF80000 + payload
  if rand() < 0.5
    high = high + uint32(2147483648);               % the sign bit
  end
  v = typecast([uint32(uniform_int([0, 4294967295])), high], 'double');
end

function v = pick(options)
  v = options(1 + floor(rand() * numel(options)));
end

function v = uniform_int(range, varargin)
% randi without its argument checks, which cost more than the models: a
% whole number in range(1)..range(2) (or 1..range), of the size given.
  if isscalar(range)
    range = [1, range];
  end
  v = range(1) + floor(rand(varargin{:}) * (range(2) - range(1) + 1));
end
