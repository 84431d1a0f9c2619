function test_tabulate()
% drovak_tabulate and its entries: the tables equal the same tables
% computed here from the whole history (drovak_simulate's), on random
% models with vacant slots, given draws and seeded, at 1 and 3 threads,
% sums bit for bit (the values are dyadic, so every order of adding them
% is exact); the request's refusals, a key outside its values and Ctrl-C.

  saved_threads = getenv('DROVAK_NUM_THREADS');
  restore_env = onCleanup(@() setenv('DROVAK_NUM_THREADS', saved_threads)); %#ok<NASGU>

  check_random_models();
  check_seeded();
  check_request_refusals();
  check_key_fault();
  check_interrupt();
end

% Every key, in tables that need an agent and tables that do not; sums too.
function tables = every_key()
  tables = struct( ...
    'shares', {{'period', 'state'}}, ...
    'moves', {{'period', 'state', 'next_state'}}, ...
    'groups', {{'period', 'group', 'state'}}, ...
    'exits', {{'exited', 'state', 'level_a', 'level_b'}}, ...
    'records', {{'site', 'joined', 'track_tried', 'period'}}, ...
    'total', {{}}, ...
    'by_state', {{'state'}}, ...
    'value', struct('keys', {{'period', 'state'}}, 'sum', 'track_value'), ...
    'value_moves', struct('keys', {{'next_state'; 'exited'}}, ...
                          'sum', 'track_value'), ...
    'value_total', struct('keys', {{}}, 'sum', 'track_value'));
end

% A random model whose values (and so track_value) are multiples of 1/8,
% with vacant slots: the first cases of slots whose record is all zero.
function model = dyadic_model(N, T, L, S, G, seed, vacant)
  [args, num] = drovak_arguments();
  [~, f] = drovak_fields();
  a = gw_random_model(N, T, L, S, G, seed);
  a{num.value_t1} = round(8 * a{num.value_t1}) / 8 + 0;   % no -0
  a{num.value_t2} = round(8 * a{num.value_t2}) / 8 + 0;
  init = a{num.init_history};
  init(:, f.track_value, 1) = round(8 * init(:, f.track_value, 1)) / 8;
  init(vacant(vacant <= N), :, 1) = 0;
  a{num.init_history} = init;
  model = cell2struct(a, {args.name}, 2);
end

function check_random_models()
  cases = {   % N, T, L, S, G, seed, vacant slots
    9,    3, 3, 4, 2, 1, [4 7]
    300,  6, 2, 2, 4, 2, [1 4 50:60 300]
    1500, 5, 4, 4, 2, 3, 4:3:1500
    1,    7, 1, 1, 1, 4, []
    40,   0, 2, 2, 2, 5, 4
  };
  tables = every_key();
  for r = 1:rows(cases)
    [N, T, L, S, G, seed, vacant] = cases{r, :};
    model = dyadic_model(N, T, L, S, G, seed, vacant);
    h = drovak_simulate(model, 'threads', 1);
    want = tables_from_history(h, tables, L, S, G);
    for threads = [1 3]
      got = drovak_tabulate(model, tables, 'threads', threads);
      expect_tables(got, want, sprintf('case %d, %d threads', r, threads));
    end
    % The entry itself, with the arguments in order.
    args = drovak_arguments();
    values = cellfun(@(n) model.(n), {args.name}, 'UniformOutput', false);
    got = drovak_tabulate_mex(values{:}, tables);
    expect_tables(got, want, sprintf('case %d, drovak_tabulate_mex', r));
  end
end

function check_seeded()
  [args, ~] = drovak_arguments();
  draws = args(cellfun(@(d) isequal(d, {'N', 'T'}), {args.shape}));
  model = rmfield(dyadic_model(700, 6, 3, 4, 2, 8, [4 9:20]), {draws.name});
  tables = every_key();
  h = drovak_simulate(model, 'seed', 99, 'stream', 3, 'threads', 2);
  want = tables_from_history(h, tables, 3, 4, 2);
  for threads = [1 3]
    got = drovak_tabulate(model, tables, 'seed', 99, 'stream', 3, ...
                          'threads', threads);
    expect_tables(got, want, sprintf('seeded, %d threads', threads));
  end
  % Every slot counts once a period.
  expect(all(sum(got.shares, 2) == 700), 'seeded: the shares count every slot');
  % The stream is optional at the entry, as at drovak_mex_seeded.
  values = cellfun(@(n) model.(n), setdiff({args.name}, {draws.name}, 'stable'), ...
                   'UniformOutput', false);
  a = drovak_tabulate_mex_seeded(values{:}, 99, tables);
  b = drovak_tabulate(model, tables, 'seed', 99);
  expect(isequal(a, b), 'seeded: the stream defaults to 0');
end

function check_request_refusals()
  model = drovak_example_model('N', 50, 'T', 3, 'seed', 1);
  run = @(tables) drovak_tabulate(model, tables);
  % The engine's refusals name the table and the key.
  cases = {
    struct('a', {{'stat'}}), 'table ''a'' has an unknown key ''stat'''
    struct('a', {{'state', 'period', 'state'}}), 'key ''state'' twice'
    struct('a', struct('keys', {{'state'}}, 'sum', 'level_a')), 'only track_value'
  };
  for r = 1:rows(cases)
    expect_error(@() run(cases{r, 1}), 'drovak:tabulate', ...
                 sprintf('request %d', r), cases{r, 2});
  end
  % Containers the entries cannot read as tables of names.
  malformed = {
    struct('a', 'state'), 'a'                                       % no cell
    struct('a', {{'state', 3}}), 'a'                                % a key not text
    struct('a', {{['state'; 'group']}}), 'a'                        % text of two rows
    struct('a', {{'state'}}, 'b', {{}}, 'c', {cell(2, 2)}), 'c'     % no vector
    struct('a', struct('sum', 'track_value')), 'a'                  % no keys
    struct('a', struct('keys', {{'state'}}, 'sums', 'track_value')), 'a'
    struct('a', struct('keys', {{'state'}}, 'sum', 3)), 'a'
    struct('a', struct('keys', {'state', 'period'})), 'a'           % a struct array
    struct('a', {{'state'}}, 'b', 7), 'b'
  };
  for r = 1:rows(malformed)
    expect_error(@() run(malformed{r, 1}), 'drovak:tabulate', ...
                 sprintf('malformed %d', r), ...
                 sprintf('table ''%s'' must be a cell array of key names', ...
                         malformed{r, 2}));
  end
  for bad = {{'period', 'state'}, 'state', struct('a', {{'state'}, {'period'}}), []}
    expect_error(@() run(bad{1}), 'drovak:tabulate', 'not a scalar struct', ...
                 'the last input must be the tables');
  end
  expect_error(@() drovak_tabulate(model), 'drovak:tabulate', 'no tables', ...
               'the last input must be the tables');
  % An empty request runs and returns no tables.
  t = run(struct());
  expect(isstruct(t) && isempty(fieldnames(t)), 'an empty request');
  % The entries: one output at most; the inputs are numbered as drovak_mex's.
  args = drovak_arguments();
  values = cellfun(@(n) model.(n), {args.name}, 'UniformOutput', false);
  tables = struct('s', {{'state'}});
  expect_error(@() two_outputs(values, tables), 'drovak:nargout', 'two outputs');
  expect_error(@() drovak_tabulate_mex(values{1:end - 1}, tables), ...
               'drovak:nargin', 'one input short', ...
               'drovak_tabulate_mex: 47 input arguments expected, got 46');
  values{5} = 'x';
  expect_error(@() drovak_tabulate_mex(values{:}, tables), ...
               'drovak:class', 'a bad argument', ...
               sprintf('argument 5 (%s)', args(5).name));
end

function two_outputs(values, tables)
  [a, b] = drovak_tabulate_mex(values{:}, tables); %#ok<ASGLU>
end

function check_key_fault()
  [~, f] = drovak_fields();
  model = drovak_example_model('N', 200, 'T', 4, 'seed', 1);
  init = model.init_history;
  init(190, f.joined, 1) = 9;   % slots 190 and 5: joined records of period 1
  init(5, f.joined, 1) = 7;
  model.init_history = init;
  t = drovak_tabulate(model, struct('shares', {{'period', 'state'}}));
  expect(sum(t.shares(:)) == 800, 'a table without joined runs');
  for threads = [1 3]
    expect_error(@() drovak_tabulate(model, struct('shares', {{'state'}}, ...
                                                   'j', {{'joined'}}), ...
                                     'threads', threads), ...
                 'drovak:tabulate', sprintf('key fault, %d threads', threads), ...
                 'table ''j'', period 1, slot 5: joined = 7');
  end
end

function check_interrupt()
  % Ctrl-C (SIGINT) during a tables-only call stops it as it stops a
  % simulation and assigns nothing: drovak:interrupted from the MEX entry,
  % Octave's own interrupt from the native one. Signalled 0.2 s into a call
  % of a few seconds, of a seeded model: no draws to hold, a few dozen
  % megabytes in all.
  [status, out] = run_child(['m = drovak_example_model(''N'', 1000000, ''T'', 40, ', ...
      '''seed'', 1, ''draws'', false); ', ...
      'system(sprintf(''sleep 0.2 && kill -INT %d &'', getpid())); ', ...
      'try, unwind_protect, t = drovak_tabulate(m, struct(''s'', {{''state''}}), ''seed'', 1); ', ...
      'disp(''finished''); ', ...
      'unwind_protect_cleanup, disp([''assigned '', num2str(exist(''t'', ''var''))]); ', ...
      'end_unwind_protect; catch e, disp([''caught '', e.identifier]); end']);
  expect(isempty(strfind(out, 'finished')) && ~isempty(strfind(out, 'assigned 0')), ...
         'an interrupted call ran to its end: (%d) %s', status, out);
  if strcmp(getenv('DROVAK_MODULE_VARIANT'), 'mex')
    expect(status == 0 && ~isempty(strfind(out, 'caught drovak:interrupted')), ...
           'Ctrl-C in the MEX entry: drovak:interrupted, got (%d) %s', status, out);
  else
    expect(status ~= 0 && isempty(strfind(out, 'caught')), ...
           'Ctrl-C in the native entry: Octave''s interrupt, got (%d) %s', status, out);
  end
end

function [status, out] = run_child(code)
  % Runs code in a child Octave with this test's path and the module, on
  % one worker thread. The code may not contain double quotes.
  setup = ['addpath(fullfile(getenv(''DROVAK_SOURCE_DIR''), ''tests'', ''octave'')); ', ...
           'addpath(getenv(''DROVAK_MODULE_DIR'')); '];
  cli = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
  setenv('DROVAK_NUM_THREADS', '1');   % put back by the test's cleanup
  [status, out] = system([cli ' --no-gui --norc --no-history --eval "' setup code '"']);
end

% --- the reference --------------------------------------------------------

function expect_tables(got, want, where)
  names = fieldnames(want);
  expect(isequal(fieldnames(got), names), '%s: tables %s, want %s', where, ...
         strjoin(fieldnames(got)', ', '), strjoin(names', ', '));
  for k = 1:numel(names)
    g = got.(names{k});
    w = want.(names{k});
    expect(same_bits(g, w), '%s: table %s differs (%s %s, want %s %s)', ...
           where, names{k}, class(g), mat2str(size(g)), class(w), mat2str(size(w)));
  end
end

function c = category(slice, f)
% State categories of one slice: codes 0..4 at code + 1, 6 for no agent.
  state = slice(:, f.state);
  vacant = all(slice(:, [f.agent_id, f.state, f.level_a, f.level_b, ...
                         f.site, f.group]) == 0, 2);
  c = 6 * ones(size(state));
  for code = 0:4
    c(state == code) = code + 1;
  end
  c(vacant) = 6;
end

function out = tables_from_history(h, tables, L, S, G)
% The tables as drovak_tabulate defines them, from a history; fails when an
% agent's key lies outside its values (the fixtures avoid that).
  [~, f] = drovak_fields();
  [~, ~, slices] = size(h);
  N = size(h, 1);
  T = slices - 1;
  extent = struct('period', T, 'state', 6, 'next_state', 6, 'exited', 2, ...
                  'level_a', L, 'level_b', L, 'site', S + 1, 'group', G, ...
                  'joined', 2, 'track_tried', 3);
  % The field and the lowest value of the keys an agent has.
  own = struct('level_a', {{f.level_a, 1}}, 'level_b', {{f.level_b, 1}}, ...
               'site', {{f.site, 0}}, 'group', {{f.group, 1}}, ...
               'joined', {{f.joined, 0}}, 'track_tried', {{f.track_tried, 0}});
  index = struct();   % 1-based, one per slot-period (slots fastest)
  for k = fieldnames(extent)'
    index.(k{1}) = zeros(N * T, 1);
  end
  agent = false(N * T, 1);
  value = zeros(N * T, 1);
  for t = 1:T
    rows_t = (t - 1) * N + (1:N)';
    cur = h(:, :, t);
    nxt = h(:, :, t + 1);
    index.period(rows_t) = t;
    index.state(rows_t) = category(cur, f);
    index.next_state(rows_t) = category(nxt, f);
    index.exited(rows_t) = 1 + ~(nxt(:, f.agent_id) == cur(:, f.agent_id));
    agent(rows_t) = index.state(rows_t) ~= 6;
    value(rows_t) = cur(:, f.track_value);
    for k = fieldnames(own)'
      [field, low] = own.(k{1}){:};
      v = cur(:, field);
      inside = v >= low & v < low + extent.(k{1});
      v(~inside) = NaN;
      index.(k{1})(rows_t) = fix(v) - low + 1;   % NaN outside
    end
  end
  out = struct();
  for name = fieldnames(tables)'
    spec = tables.(name{1});
    summed = isstruct(spec);
    if summed
      keys = spec.keys;
    else
      keys = spec;
    end
    keep = true(N * T, 1);
    if any(isfield(own, keys))
      keep = agent;
    end
    dims = cellfun(@(k) extent.(k), keys);
    shape = [dims, ones(1, 2 - numel(dims))];
    cell_of = ones(nnz(keep), 1);   % the linear cell, column-major
    stride = 1;
    for j = 1:numel(keys)
      ix = index.(keys{j})(keep);
      expect(all(isfinite(ix)), 'the fixture has an agent''s %s outside its values', keys{j});
      cell_of = cell_of + (ix - 1) * stride;
      stride = stride * dims(j);
    end
    cells = prod(shape);
    if summed
      v = value(keep);
      table = accumarray(cell_of, v, [cells, 1]);
      out.(name{1}) = reshape(table, shape);
    else
      table = accumarray(cell_of, 1, [cells, 1]);
      out.(name{1}) = reshape(int64(table), shape);
    end
  end
end
