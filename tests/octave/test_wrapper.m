function test_wrapper()
% The MATLAB/Octave layer: the generated argument table against the
% module's own refusals, drovak_simulate's conversions, refusals, inferred and checked sizes and
% its 'threads' option (through a stand-in module that reports what it was
% given), its agreement with a direct drovak_mex call, the example model's
% validity, drovak_summary's counts and names, drovak_plot_states' PNG and
% panels, and drovak_table's rows and classes.

  saved_threads = getenv('DROVAK_NUM_THREADS');
  restore_env = onCleanup(@() setenv('DROVAK_NUM_THREADS', saved_threads)); %#ok<NASGU>

  base = drovak_example_model('N', 6, 'T', 3, 'L', 2, 'S', 3, 'G', 2, 'seed', 5);

  stand_in = use_stand_in();
  check_conversions(base);
  check_sizes(base);
  check_model_errors(base);
  check_threads(base);
  check_kept_between_calls(base);
  clear stand_in;   % the real module from here on
  clear('drovak_mex');

  check_real_module();
  check_chosen_fields();
  check_model_entry();
  check_example_models();
  check_summary();
  check_plot();
  check_table();
end

% --- drovak_simulate through a stand-in module ----------------------------

function cleanup = use_stand_in()
% Puts a drovak_mex in front of the real one that returns its inputs and
% the thread setting it saw, and fails on request (p_exit = -1).
  [~, num] = drovak_arguments();
  dir = tempname();
  mkdir(dir);
  fid = fopen(fullfile(dir, 'drovak_mex.m'), 'w');
  fprintf(fid, '%s\n', ...
    'function out = drovak_mex(varargin)', ...
    sprintf('  if nargin >= %d && isequal(varargin{%d}, -1)', num.p_exit, num.p_exit), ...
    '    error(''standin:failure'', ''failure on request'');', ...
    '  end', ...
    '  out = struct(''args'', {varargin}, ''threads'', getenv(''DROVAK_NUM_THREADS''));', ...
    'end');
  fclose(fid);
  addpath(dir, '-begin');
  clear('drovak_mex');
  cleanup = onCleanup(@() remove_stand_in(dir));
  r = drovak_mex(1);
  expect(isstruct(r), 'the stand-in module is not the one called');
end

function remove_stand_in(dir)
  rmpath(dir);
  delete(fullfile(dir, 'drovak_mex.m'));
  rmdir(dir);
  clear('drovak_mex');
end

function check_conversions(base)
% Each field given in another class reaches the module in its own class
% with the same values, or is refused naming the field.
  [args, num] = drovak_arguments();
  r = base.rule1_leave;
  edges = double(r);
  edges(1) = -2^31;
  edges(2) = 2^31 - 1;
  edges(3) = -0;
  edges_int = r;
  edges_int(1) = intmin('int32');
  edges_int(2) = intmax('int32');
  edges_int(3) = 0;
  big = single(base.rule1_quit);
  big(1) = 2^24;
  big_int = base.rule1_quit;
  big_int(1) = 2^24;
  % field, value given, what the module must receive (or an error id)
  cases = {
    'rule0_track',   double(base.rule0_track),     base.rule0_track
    'accept3_t1',    logical(base.accept3_t1),     base.accept3_t1
    'admit_t2',      int8(base.admit_t2),          base.admit_t2
    'rule4_settle',  uint16(base.rule4_settle),    base.rule4_settle
    'rule1_leave',   edges,                        edges_int
    'rule1_quit',    big,                          big_int
    'regime_end',    uint8(2),                     int32(2)
    'n_sites',       3,                            int32(3)
    'n_agents',      int64(6),                     int32(6)
    'site_cdf',      single(base.site_cdf),        base.site_cdf
    'site_cdf',      sparse(base.site_cdf),        base.site_cdf
    'group_weights', single(base.group_weights),   base.group_weights
    'init_history',  int32(base.init_history),     base.init_history
    'p_exit',        true,                         1
    'p_level',       uint8(0),                     0
    'value_t1',      int16(base.value_t1 * 0 + 3), base.value_t1 * 0 + 3
    'rule1_leave',   with_element(r, 2, 2.5),              'drovak:wrapper:not_integer'
    'rule1_leave',   with_element(r, 4, NaN),              'drovak:wrapper:not_finite'
    'rule1_leave',   with_element(r, 1, -Inf),             'drovak:wrapper:not_finite'
    'rule2_quit',    with_element(r, 1, 2^31),             'drovak:wrapper:out_of_range'
    'rule2_quit',    with_element(r, 5, -2^31 - 1),        'drovak:wrapper:out_of_range'
    'rule2_quit',    single(with_element(r, 1, 2^31)),     'drovak:wrapper:out_of_range'
    'rule2_quit',    int64(with_element(r, 1, 2^40)),      'drovak:wrapper:out_of_range'
    'rule3_track',   uint32(with_element(r, 1, 2^32 - 1)), 'drovak:wrapper:out_of_range'
    'rule3_track',   'abc',                        'drovak:wrapper:class'
    'rule3_track',   {1},                          'drovak:wrapper:class'
    'rule3_track',   complex(1, 1),                'drovak:wrapper:complex'
    'n_levels',      2.5,                          'drovak:wrapper:not_integer'
    'p_regroup',     int64(2^53) + 2,              'drovak:wrapper:out_of_range'
    'p_regroup',     complex(0.5, 0.1),            'drovak:wrapper:complex'
    'value_t1',      'text',                       'drovak:wrapper:class'
    'u_exit',        struct('a', 1),               'drovak:wrapper:class'
  };
  names = {args.name};
  for c = 1:size(cases, 1)
    field = cases{c, 1};
    k = find(strcmp(names, field));
    model = base;
    model.(field) = cases{c, 2};
    where = sprintf('%s given as %s', field, class(cases{c, 2}));
    want = cases{c, 3};
    if ischar(want)
      e = expect_error(@() drovak_simulate(model), want, where);
      expect(~isempty(strfind(e.message, field)) && ...
                  ~isempty(strfind(e.message, sprintf('argument %d', k))), ...
                  '%s: the message does not name the field: %s', where, e.message);
      continue;
    end
    out = drovak_simulate(model);
    got = out.args{k};
    expect(strcmp(class(got), args(k).class) && ~issparse(got) && ...
                isequal(size(got), size(want)) && same_bits(got, want), ...
                '%s: the module received %s %s, not the values given', ...
                where, class(got), mat2str(size(got)));
  end

  % 64-bit integers are checked as themselves: as doubles, 2^53 + 1 would
  % be 2^53 (accepted into a double field, reported as another number).
  r64 = int64(base.rule2_quit);
  % field, value given, the exact value the message must name
  cases = {
    'rule2_quit', with_int(r64, 1, int64(2^53) + 1),          '9007199254740993'
    'rule2_quit', with_int(r64, 2, intmax('int64')),          '9223372036854775807'
    'rule2_quit', with_int(r64, 3, intmin('int64')),          '-9223372036854775808'
    'rule2_quit', with_int(uint64(r64), 1, intmax('uint64')), '18446744073709551615'
    'rule2_quit', with_int(r64, 1, int64(2147483648)),        '2147483648'
    'p_regroup',  int64(2^53) + 1,                            '9007199254740993'
    'p_regroup',  -int64(2^53) - 1,                           '-9007199254740993'
    'p_regroup',  uint64(2^53) + 1,                           '9007199254740993'
  };
  for c = 1:size(cases, 1)
    model = base;
    model.(cases{c, 1}) = cases{c, 2};
    where = sprintf('%s given as %s holding %s', cases{c, 1}, ...
                    class(cases{c, 2}), cases{c, 3});
    e = expect_error(@() drovak_simulate(model), 'drovak:wrapper:out_of_range', where);
    expect(~isempty(strfind(e.message, [' is ', cases{c, 3}, ','])), ...
           '%s: the message does not name the value exactly: %s', where, e.message);
  end
  % The largest 64-bit values that fit are taken as they are.
  model = base;
  model.rule2_quit = with_int(r64, 1, int64(2147483647));
  model.p_regroup = int64(2^53);
  out = drovak_simulate(model);
  expect(out.args{num.rule2_quit}(1) == intmax('int32') && ...
         out.args{num.p_regroup} == 2^53, 'int64 values at the limits changed');
end

function x = with_int(x, k, v)
% x with element k set to v, in x's class.
  x(k) = v;
end

function check_sizes(base)
% Sizes left out are taken from the arrays; sizes given are checked.
  args = drovak_arguments();
  names = {args.name};
  sizes = {'n_agents', 'n_periods', 'n_levels', 'n_sites', 'n_groups'};
  out = drovak_simulate(rmfield(base, sizes));
  for k = 1:numel(sizes)
    number = find(strcmp(names, sizes{k}));
    expect(isequal(out.args{number}, base.(sizes{k})), ...
                'inferred %s is %s', sizes{k}, mat2str(out.args{number}));
  end

  empty = drovak_example_model('N', 0, 'T', 3, 'L', 2, 'S', 3, 'G', 2);
  % model, field, value given, accepted (true) or refused (false)
  cases = {
    base,  'n_agents',  7,      false
    base,  'n_agents',  6,      true
    base,  'n_agents',  [],     false
    base,  'n_agents',  [6 6],  false
    empty, 'n_agents',  -1,     true    % a negative count has no slots
    base,  'n_periods', 4,      false   % u_exit has 3 columns
    base,  'n_periods', 2,      true    % fewer periods than draws: fine
    base,  'n_periods', -1,     true
    base,  'n_levels',  3,      false
    base,  'n_sites',   2,      false
    base,  'n_groups',  3,      false   % only two group weights
    base,  'n_groups',  1,      true    % weights beyond n_groups unread
  };
  for c = 1:size(cases, 1)
    model = cases{c, 1};
    model.(cases{c, 2}) = cases{c, 3};
    where = sprintf('%s given as %s', cases{c, 2}, mat2str(cases{c, 3}));
    if cases{c, 4}
      out = drovak_simulate(model);
      number = find(strcmp(names, cases{c, 2}));
      expect(isequal(out.args{number}, int32(cases{c, 3})), ...
                  '%s: the module received %s', where, ...
                  mat2str(out.args{number}));
    else
      expect_error(@() drovak_simulate(model), 'drovak:wrapper:size', where);
    end
  end
end

function check_model_errors(base)
  extra = base;
  extra.p_exti = 0.1;
  % model given, error id
  cases = {
    42,                              'drovak:wrapper:model'
    [base, base],                    'drovak:wrapper:model'
    extra,                           'drovak:wrapper:unknown_field'
    rmfield(base, 'u_site'),         'drovak:wrapper:missing'
    rmfield(base, 'regime_end'),     'drovak:wrapper:missing'
    rmfield(base, 'init_history'),   'drovak:wrapper:missing'
  };
  for c = 1:size(cases, 1)
    expect_error(@() drovak_simulate(cases{c, 1}), cases{c, 2}, ...
                 sprintf('model case %d', c));
  end
end

function check_threads(base)
% 'threads' reaches the module as DROVAK_NUM_THREADS and the variable is
% put back afterwards, also when the call fails.
  setenv('DROVAK_NUM_THREADS', '3');
  out = drovak_simulate(base, 'threads', 5);
  expect(strcmp(out.threads, '5'), 'the module saw threads "%s"', out.threads);
  expect(strcmp(getenv('DROVAK_NUM_THREADS'), '3'), 'not restored to 3');
  out = drovak_simulate(base, 'THREADS', 2);
  expect(strcmp(out.threads, '2'), 'option names are not case-blind');
  out = drovak_simulate(base);
  expect(strcmp(out.threads, '3'), 'without the option the variable changed');

  unsetenv('DROVAK_NUM_THREADS');
  out = drovak_simulate(base, 'threads', 7);
  expect(strcmp(out.threads, '7'), 'the module saw threads "%s"', out.threads);
  expect(isempty(getenv('DROVAK_NUM_THREADS')), 'not unset again');

  setenv('DROVAK_NUM_THREADS', '3');
  failing = base;
  failing.p_exit = -1;
  expect_error(@() drovak_simulate(failing, 'threads', 4), 'standin:failure', ...
               'a failing module call');
  expect(strcmp(getenv('DROVAK_NUM_THREADS'), '3'), ...
              'not restored after a failing call');

  % options given, each refused
  cases = {
    {'threads', 0}
    {'threads', -1}
    {'threads', 1.5}
    {'threads', NaN}
    {'threads', Inf}
    {'threads', 'x'}
    {'threads', [1 2]}
    {'threads', true}
    {'threads', complex(2, 1)}
    {'threads'}
    {'thread', 2}
    {3, 2}
  };
  for c = 1:numel(cases)
    expect_error(@() drovak_simulate(base, cases{c}{:}), 'drovak:wrapper:option', ...
                 sprintf('option case %d', c));
    expect(strcmp(getenv('DROVAK_NUM_THREADS'), '3'), ...
                'option case %d changed the variable', c);
  end
end

% --- The real module ----------------------------------------------------------

function check_table_against_module()
% The generated table as the module sees it: the module has its own copy
% of the argument table (compiled from the same header) and names each
% argument by number and name, with its class, when refusing it. Every
% argument given in the other class must be refused so.
  args = drovak_arguments();
  a = gw_small_model(2, 1, 1, 1, 1);
  expect(numel(args) == numel(a), 'the table has %d arguments, the model %d', ...
         numel(args), numel(a));
  expect_error(@() drovak_mex(a{1:end - 1}), 'drovak:nargin', 'one short', ...
               sprintf('%d input arguments expected', numel(args)));
  for k = 1:numel(args)
    expect(args(k).number == k, 'argument %d is numbered %d', k, args(k).number);
    b = a;
    if strcmp(args(k).class, 'int32')
      b{k} = double(b{k});
      got = 'double';
    else
      b{k} = int32(b{k});
      got = 'int32';
    end
    article = 'a';
    if strcmp(args(k).class, 'int32')
      article = 'an';
    end
    text = sprintf('argument %d (%s) must be %s %s array, got %s', k, ...
                   args(k).name, article, args(k).class, got);
    expect_error(@() drovak_mex(b{:}), 'drovak:class', args(k).name, text);
  end
end


function check_kept_between_calls(base)
  % drovak_simulate keeps what follows from a model's field names, and an
  % int32 table given in another class converted, between calls; every
  % call must still pass the values it was given. Calls in a row, each
  % against the one before: a value changed, a table given as double
  % (converted), then changed in one element, then back, the fields
  % reordered, a size left out, a field added.
  [~, num] = drovak_arguments();
  got = @(m, name) getfield(drovak_simulate(m), 'args'){num.(name)};
  expect(isequal(got(base, 'p_exit'), base.p_exit), 'the first call');
  m = base;
  m.p_exit = base.p_exit / 2;
  expect(isequal(got(m, 'p_exit'), base.p_exit / 2), 'a changed value');
  m.rule0_track = double(base.rule0_track);
  r = got(m, 'rule0_track');
  expect(isa(r, 'int32') && isequal(r, base.rule0_track), 'a double table');
  changed = m;
  changed.rule0_track(1) = 3 - changed.rule0_track(1); % 1 <-> 2
  r = got(changed, 'rule0_track');
  expect(r(1) == 3 - base.rule0_track(1) && isequal(r(2:end), ...
         base.rule0_track(2:end)), 'the double table, one element changed');
  expect(isequal(got(m, 'rule0_track'), base.rule0_track), ...
         'the double table as before');
  r = got(orderfields(m), 'rule0_track');
  expect(isequal(r, base.rule0_track), 'the fields in another order');
  expect(isequal(got(orderfields(m), 'p_exit'), base.p_exit / 2), ...
         'the fields in another order: a double');
  expect(isequal(got(rmfield(m, 'n_agents'), 'n_agents'), ...
                 int32(size(base.init_history, 1))), 'a size left out');
  m.bogus = 1;
  err = [];
  try
    drovak_simulate(m);
  catch err
  end
  expect(~isempty(err) && strcmp(err.identifier, 'drovak:wrapper:unknown_field'), ...
         'a field added after calls of the same model');
end
function check_real_module()
  check_table_against_module();
  model = drovak_example_model('N', 300, 'T', 8, 'L', 3, 'S', 5, 'G', 2, 'seed', 9);
  args = drovak_arguments();
  values = cellfun(@(n) model.(n), {args.name}, 'UniformOutput', false);
  direct = drovak_mex(values{:});
  for threads = {{}, {'threads', 1}, {'threads', 4}}
    h = drovak_simulate(model, threads{1}{:});
    expect(isequal(size(h), [300, 10, 9]) && same_bits(h, direct), ...
                'drovak_simulate differs from a direct drovak_mex call');
  end
  % The module's own refusals pass through unchanged.
  bad = model;
  bad.u_exit = [bad.u_exit; bad.u_exit(1, :)];
  try
    drovak_simulate(bad);
    error('test_wrapper: a u_exit of 301 rows was accepted');
  catch e
    expect(strncmp(e.identifier, 'drovak:', 7) && ...
                ~strncmp(e.identifier, 'drovak:wrapper:', 15), ...
                'the module''s error came back as %s', e.identifier);
  end
end

% --- Chosen fields at chosen slices (drovak_select_mex) ------------------------

% The entries of the whole history, bit for bit, for fields and slices in
% any order the request allows, given draws and seeded, on 1 and 3 threads;
% a fault is the whole call's; the module itself refuses what it cannot
% read.
function check_chosen_fields()
  model = drovak_example_model('N', 300, 'T', 8, 'L', 3, 'S', 5, 'G', 2, 'seed', 4);
  seeded = drovak_example_model('N', 300, 'T', 8, 'L', 3, 'S', 5, 'G', 2, ...
                                'seed', 4, 'draws', false);
  [f, num] = drovak_fields();
  names = {f.name};
  whole = {drovak_simulate(model), drovak_simulate(seeded, 'seed', 7)};
  calls = {{model}, {seeded, 'seed', 7}};
  rand('state', 3);
  for c = 1:numel(calls)
    for k = 1:6
      fields = names(randperm(10, randi(10)));
      slices = sort(randperm(9, randi(9)));
      for threads = {1, 3}
        where = sprintf('call %d, case %d, %d threads', c, k, threads{1});
        v = drovak_simulate(calls{c}{:}, 'fields', fields, 'slices', slices, ...
                            'threads', threads{1});
        want = whole{c}(:, cellfun(@(n) num.(n), fields), slices);
        expect(isequal(size(v), size(want)) && same_bits(v, want), ...
               '%s: not the history''s entries', where);
      end
    end
  end
  % A fault: the same error as the whole call's.
  bad = model;
  bad.site_cdf(1, end) = 0.5;
  e = expect_error(@() drovak_simulate(bad), 'drovak:simulation', 'whole');
  said = e.message(strfind(e.message, 'period'):end); % after the entry's name
  expect_error(@() drovak_simulate(bad, 'fields', {'state'}), ...
               'drovak:simulation', 'chosen', said);
  % A model the wrapper converts (n_periods of another class, given or
  % not) with fields and no slices: its error, or its result.
  odd = model;
  odd.n_periods = Inf;
  expect_error(@() drovak_simulate(odd, 'fields', {'state'}), ...
               'drovak:wrapper:not_finite', 'n_periods Inf, fields only');
  odd.n_periods = 8;
  expect(isequal(drovak_simulate(odd, 'fields', {'site'}), ...
                 whole{1}(:, num.site, :)), 'n_periods a double, fields only');
  % The module's own refusals of fields and slices.
  args = drovak_arguments();
  values = cellfun(@(n) model.(n), {args.name}, 'UniformOutput', false);
  cases = {
    {{'state'}, 10}, 'slices(1)'
    {{'state'}, {1}}, 'the slices must be a real double vector'
    {{'state'}, single(1)}, 'the slices must be a real double vector'
    {{'state'}, 1 + 2i}, 'the slices must be a real double vector'
    {'state', 1}, 'the fields must be a cell array'
    {{1}, 1}, 'the fields must be a cell array'
  };
  for k = 1:rows(cases)
    expect_error(@() drovak_select_mex(values{:}, cases{k, 1}{:}), ...
                 'drovak:select', sprintf('module case %d', k), cases{k, 2});
  end
  expect(isequal(drovak_select_mex(values{:}, {'site'}, 3), ...
                 whole{1}(:, num.site, 3)), 'drovak_select_mex');
end

function check_model_entry()
% drovak_model_mex hands a model whose fields need no conversion to the
% entry of its kind, with that entry's result and errors, and declines
% every other model, which the wrappers then convert and check themselves.
  model = drovak_example_model('N', 40, 'T', 4, 'L', 3, 'S', 4, 'G', 2, 'seed', 6);
  seeded = drovak_example_model('N', 40, 'T', 4, 'L', 3, 'S', 4, 'G', 2, ...
                                'seed', 6, 'draws', false);
  [args, num] = drovak_arguments();
  given = {args.name};
  values = cellfun(@(n) model.(n), given, 'UniformOutput', false);
  own = ~cellfun(@(d) isequal(d, {'N', 'T'}), {args.shape});
  values39 = cellfun(@(n) seeded.(n), given(own), 'UniformOutput', false);
  request = struct('moves', {{'period', 'state', 'next_state'}}, ...
                   'value', struct('keys', {{'state'}}, 'sum', 'track_value'));
  calls = {
    'history', model, {}, {}, @() drovak_mex(values{:})
    'history', orderfields(model), {}, {}, @() drovak_mex(values{:})
    'history', seeded, {9, 2}, {}, @() drovak_mex_seeded(values39{:}, 9, 2)
    'tables', model, {}, {request}, @() drovak_tabulate_mex(values{:}, request)
    'tables', seeded, {9, 0}, {request}, ...
      @() drovak_tabulate_mex_seeded(values39{:}, 9, 0, request)
    'select', model, {}, {{'site', 'state'}, [1 3 5]}, ...
      @() drovak_select_mex(values{:}, {'site', 'state'}, [1 3 5])
    'select', seeded, {9, 1}, {{'group'}, 2}, ...
      @() drovak_select_mex_seeded(values39{:}, 9, 1, {'group'}, 2)
  };
  for k = 1:rows(calls)
    key = calls{k, 3};
    if isempty(key)
      key = {[], 0};
    end
    [out, ready] = drovak_model_mex(calls{k, 1}, calls{k, 2}, key{:}, ...
                                    calls{k, 4}{:});
    expect(ready, 'call %d (%s): not ready', k, calls{k, 1});
    want = calls{k, 5}();
    expect(isequal(class(out), class(want)) && isequal(out, want), ...
           'call %d (%s): not the entry''s result', k, calls{k, 1});
  end

  % Declined: nothing the wrappers would convert, complete or refuse goes
  % on. (Sizes below their arrays' counts go on where the wrappers let the
  % arrays hold more: periods and groups.)
  declined = {
    'a cell', {1}, []
    'a struct array', [model, model], []
    'a field more', setfield(model, 'bogus', 1), []
    'regime_end missing', rmfield(model, 'regime_end'), []
    'n_agents missing', rmfield(model, 'n_agents'), []
    'draws and a seed', model, 9
    'no draws, no seed', seeded, []
    'a double size', setfield(model, 'n_agents', 40), []
    'a double table', setfield(model, 'rule0_track', double(model.rule0_track)), []
    'a single value', setfield(model, 'p_exit', single(model.p_exit)), []
    'a logical table', setfield(model, 'admit_t1', logical(model.admit_t1)), []
    'a complex value', setfield(model, 'p_exit', complex(model.p_exit, 1)), []
    'a sparse matrix', setfield(model, 'site_cdf', sparse(model.site_cdf)), []
    'n_agents above', setfield(model, 'n_agents', int32(41)), []
    'n_agents below', setfield(model, 'n_agents', int32(39)), []
    'n_levels below', setfield(model, 'n_levels', int32(2)), []
    'n_sites above', setfield(model, 'n_sites', int32(5)), []
    'n_periods above', setfield(model, 'n_periods', int32(5)), []
    'n_periods above, seeded', setfield(seeded, 'n_periods', int32(5)), 9
    'n_groups above', setfield(model, 'n_groups', int32(3)), []
    'a size vector', setfield(model, 'n_agents', int32([40 40])), []
  };
  for k = 1:rows(declined)
    [out, ready] = drovak_model_mex('history', declined{k, 2}, ...
                                    declined{k, 3}, 0);
    expect(~ready && isempty(out), '%s: not declined', declined{k, 1});
  end
  [out, ready] = drovak_model_mex('history', ...
                                  setfield(model, 'n_periods', int32(3)), [], 0);
  expect(ready && size(out, 3) == 4, 'n_periods below u_exit''s columns');

  % The entry's refusals and faults, word for word.
  bad = model;
  bad.site_cdf(1, end) = 0.5;   % a site draw beyond its table: a fault
  bad_values = cellfun(@(n) bad.(n), given, 'UniformOutput', false);
  fewer_groups = values;
  fewer_groups{num.n_groups} = int32(1);   % the tables have 2: refused
  refused = {
    {'history', bad, [], 0}, @() drovak_mex(bad_values{:})
    {'history', setfield(model, 'n_groups', int32(1)), [], 0}, ...
      @() drovak_mex(fewer_groups{:})
    {'tables', model, [], 0, struct('a', {{'stat'}})}, ...
      @() drovak_tabulate_mex(values{:}, struct('a', {{'stat'}}))
    {'select', model, [], 0, {'state'}, 6}, ...
      @() drovak_select_mex(values{:}, {'state'}, 6)
    {'history', seeded, -1, 0}, @() drovak_mex_seeded(values39{:}, -1, 0)
  };
  for k = 1:rows(refused)
    [want_id, want] = error_of(refused{k, 2});
    [id, got] = error_of(@() drovak_model_mex(refused{k, 1}{:}));
    expect(~isempty(want_id) && strcmp(id, want_id) && strcmp(got, want), ...
           'refusal %d: %s "%s", the entry''s %s "%s"', k, id, got, ...
           want_id, want);
  end
  for bad_call = {{}, {'history', model, []}, {'whole', model, [], 0}, ...
                  {1, model, [], 0}, {'select', model, [], 0, 1, 2, 3}, ...
                  {'select', model, [], 0, {'state'}}, ...
                  {'tables', model, [], 0}, {'history', model, [], 0, request}}
    expect_error(@() drovak_model_mex(bad_call{1}{:}), 'drovak:nargin', ...
                 'a call of the model entry itself', 'needs a kind');
  end
end

% --- The example model ----------------------------------------------------------

function check_example_models()
  cases = {
    {}
    {'N', 50, 'T', 5, 'L', 1, 'S', 1, 'G', 1}
    {'N', 0, 'T', 0}
    {'N', 3, 'T', 0, 'S', 2}
    {'n', 800, 't', 3, 'l', 4, 's', 5, 'g', 3, 'seed', 2^32 - 1, 'regime_end', 7}
  };
  for c = 1:numel(cases)
    model = drovak_example_model(cases{c}{:});
    check_valid_model(model, sprintf('example case %d', c));
    if model.n_agents <= 1000
      h = drovak_simulate(model);
      T = double(model.n_periods);
      expect(size(h, 1) == model.n_agents && size(h, 2) == 10 && ...
                  size(h, 3) == T + 1, 'example case %d: history %s', c, ...
                  mat2str(size(h)));
    end
  end

  % The draws come from the model's own generator, not from rand.
  options = {'N', 40, 'T', 4, 'seed', 11};
  rand('seed', 1); %#ok<RAND>
  a = drovak_example_model(options{:});
  rand('twister', 99); %#ok<RAND>
  rand(1000, 1);
  b = drovak_example_model(options{:});
  c = drovak_example_model('N', 40, 'T', 4, 'seed', 12);
  expect(isequal(a, b), 'the same seed gave two models');
  expect(~isequal(a.u_exit, c.u_exit), 'seeds 11 and 12 gave the same draws');

  % options given, each refused
  cases = {
    {'N', -1}
    {'T', 1.5}
    {'L', 0}
    {'S', NaN}
    {'G', Inf}
    {'seed', -1}
    {'seed', 2^32}
    {'N', 'x'}
    {'N'}
    {'sites', 4}
  };
  for c = 1:numel(cases)
    expect_error(@() drovak_example_model(cases{c}{:}), 'drovak:example:option', ...
                 sprintf('example option case %d', c));
  end
end

function check_valid_model(m, where)
% Classes, shapes and the ranges that a run relies on.
  [args, num] = drovak_arguments();
  [fields, f] = drovak_fields();
  states = drovak_states();
  codes = [states.code];
  tables = decision_tables(args);
  expect(isequal(sort(fieldnames(m)), sort({args.name}')), ...
              '%s: wrong fields', where);
  N = double(m.n_agents); T = double(m.n_periods); L = double(m.n_levels);
  S = double(m.n_sites); G = double(m.n_groups);
  extent = struct('N', N, 'T', T, 'T1', T + 1, 'L', L, 'S', S, 'G', G);
  for k = 1:numel(args)
    x = m.(args(k).name);
    expect(strcmp(class(x), args(k).class), '%s: %s is %s', where, ...
                args(k).name, class(x));
    dims = zeros(1, numel(args(k).shape));
    for d = 1:numel(dims)
      name = args(k).shape{d};
      if any(strcmp(name, {'10', '2'}))
        dims(d) = str2double(name);
      else
        dims(d) = extent.(name);
      end
    end
    if k == num.init_history
      dims = [N, numel(fields)];   % the first slice only
    end
    expect(numel(x) == prod(dims) && ...
                (numel(dims) < 2 || isequal(size_n(x, numel(dims)), dims)), ...
                '%s: %s is %s, not %s', where, args(k).name, ...
                mat2str(size(x)), mat2str(dims));
    if any(k == tables)
      expect(all(x(:) == 0 | x(:) == 1), '%s: %s not 0/1', where, ...
                  args(k).name);
    end
  end
  h = m.init_history;
  state = h(:, f.state);
  level = h(:, [f.level_a, f.level_b]);
  idle = state == codes(strcmp({states.name}, 'IDLE'));
  expect(isequal(h(:, f.agent_id), (1:N)'), '%s: identifiers are not 1..N', where);
  expect(all(ismember(state, codes)), '%s: states that are no code', where);
  if N >= 500
    expect(all(ismember(codes, state)), '%s: not every state appears', where);
  end
  expect(all(level(:) >= 1 & level(:) <= L & level(:) == fix(level(:))), ...
              '%s: levels outside 1..L', where);
  expect(all(h(idle, f.site) == 0) && ...
              all(ismember(h(~idle, f.site), 1:S)), '%s: bad sites', where);
  expect(all(ismember(h(:, f.group), 1:G)), '%s: groups outside 1..G', where);
  expect(~any(any(h(:, [fields(~[fields.carried]).number]))), ...
         '%s: records not zero', where);
  draws = [m.u_exit(:); m.u_chance(:); m.u_candidate(:); m.u_drop(:); ...
           m.u_site(:); m.u_level(:); m.u_regroup(:); m.u_group(:)];
  expect(all(draws > 0 & draws < 1), '%s: draws outside (0, 1)', where);
  % Running sums as the module forms them: left to right.
  for w = {m.site_weights, m.group_weights}
    v = w{1};
    total = 0;
    for j = 1:numel(v)
      total = total + v(j);
    end
    expect(all(v >= 0) && total == 1, '%s: weights do not sum to 1', where);
  end
  expect(all(all(diff(m.site_cdf, 1, 2) >= 0)) && all(m.site_cdf(:, end) == 1), ...
              '%s: site_cdf rows are not cumulative ending at 1', where);
  probabilities = [m.p_exit; m.p_level; m.p_regroup; m.p_drop(:); ...
                   m.chance0_t1(:); m.chance0_t2(:); m.chance3_t1(:); ...
                   m.chance3_t2(:); m.chance4_t1(:); m.chance4_t2(:)];
  expect(all(probabilities >= 0 & probabilities <= 1), ...
              '%s: probabilities outside [0, 1]', where);
  expect(all(isfinite([m.value_t1(:); m.value_t2(:)])), ...
              '%s: values not finite', where);
end

function d = size_n(x, n)
% The first n dimensions of x, trailing singletons included.
  d = ones(1, n);
  s = size(x);
  d(1:min(n, numel(s))) = s(1:min(n, numel(s)));
  if numel(s) > n
    d(n) = prod(s(n:end));
  end
end

% --- Summary and plot -------------------------------------------------------------

function check_summary()
% A hand-made history: slot 1 takes an entrant in each period; slot 2's
% agent keeps a NaN identifier and takes an entrant in period 2; slot 3
% holds no agent (its identifier -0.0 in slice 1, 0 after); slot 4 has
% state 7 in slice 1 and is empty after; slot 5 keeps the identifier -0.0.
  h = zeros(5, 10, 3);
  h(:, [1 2 3 4 5 8], 1) = [1 1 1 1 2 1; NaN 0 1 1 0 1; -0 0 0 0 0 0; ...
                            4 7 1 1 0 1; -0 3 2 1 1 2];
  h(:, [1 2 3 4 5 8], 2) = [6 0 1 1 0 1; NaN 0 1 1 0 1; 0 0 0 0 0 0; ...
                            0 0 0 0 0 0; -0 3 2 1 1 2];
  h(:, [1 2 3 4 5 8], 3) = [8 0 1 1 0 2; 7 0 1 1 0 2; 0 0 0 0 0 0; ...
                            0 0 0 0 0 0; -0 4 2 1 3 2];
  s = drovak_summary(h);
  expect(isequal(s.entrants, [1 2]), 'entrants %s, not [1 2]', ...
              mat2str(s.entrants));
  expect(isequal(s.states, [1 2 2; 1 0 0; 0 0 0; 1 1 0; 0 0 1]), ...
              'states %s', mat2str(s.states));
  expect(isequal(s.empty, [2 2 2]) && s.n_agents == 5 && s.n_periods == 2, ...
              'empty slots %s', mat2str(s.empty));
  states = drovak_states();
  expect(isequal(s.state_names, {states.name}) && ...
         isequal(s.state_labels, {states.label}), 'the states'' names');
  expect(isequal(fieldnames(s.by_state)', {states.name}) && ...
         isequal(s.by_state.TRACK1_OPEN, s.states(4, :)), 'by_state');
  s = drovak_summary(zeros(4, 10));
  expect(s.n_periods == 0 && isempty(s.entrants) && isequal(s.empty, 4), ...
              'a history of one slice');
  expect_error(@() drovak_summary(ones(3, 9)), 'drovak:summary:history', ...
               'a history of 9 fields');

  % On a real run, entrants are numbered N+1, N+2, ... with no gaps.
  model = drovak_example_model('N', 2000, 'T', 10, 'seed', 4);
  h = drovak_simulate(model);
  s = drovak_summary(h);
  ids = h(:, 1, :);
  expect(sum(s.entrants) == max(ids(:)) - 2000 && sum(s.entrants) > 0, ...
              'entrants %d, identifiers up to %d', sum(s.entrants), max(ids(:)));
  expect(all(sum(s.states, 1) + s.empty == 2000), 'states do not add up');
end

function check_plot()
  [status, ~] = system('command -v gnuplot >/dev/null 2>&1');
  expect(status == 0, ['gnuplot, which draws the plots, is not installed; ' ...
                        'install it as root with:\n  apt-get install -y gnuplot-qt']);
  h = drovak_simulate(drovak_example_model('N', 500, 'T', 6, 'seed', 2));
  dir = [tempname(), ' plots ''q'''];
  mkdir(dir);
  cleanup = onCleanup(@() confirm_recursive_rmdir_off(dir)); %#ok<NASGU>
  file = fullfile(dir, 'states $(x) "y".png');
  got = drovak_plot_states(h, 'file', file, 'title', 'a 50% test_title');
  expect(strcmp(got, file), 'returned %s, not %s', got, file);
  check_png(file);

  % With two outputs the figure stays, for the caller: its three panels
  % share one axis, in slices as HISTORY(:, :, s) counts them, with one
  % left edge and width; the small states have a panel of their own.
  [got, fig] = drovak_plot_states(h, 'file', file);
  closing = onCleanup(@() close(fig)); %#ok<NASGU>
  expect(strcmp(got, file) && ishandle(fig) && ...
         strcmp(get(fig, 'type'), 'figure'), 'the figure handle');
  axes_of = findobj(fig, 'type', 'axes', 'visible', 'on');
  expect(numel(axes_of) == 3, '%d visible axes, not 3', numel(axes_of));
  for k = 1:3
    p = get(axes_of(k), 'position');
    expect(isequal(get(axes_of(k), 'xlim'), [0.5, 7.5]), 'panel %d: xlim %s', ...
           k, mat2str(get(axes_of(k), 'xlim')));
    expect(abs(p(1) - 0.09) < 1e-12 && abs(p(3) - 0.66) < 1e-12, ...
           'panel %d at %s', k, mat2str(p));
  end
  s = drovak_summary(h);
  small = find(all(s.states / 500 < 0.1, 2));
  lines = findobj(fig, 'type', 'line', 'marker', 'o');
  expect(numel(small) >= 1 && numel(lines) == numel(small), ...
         '%d small states, %d lines', numel(small), numel(lines));
  clear closing;

  here = pwd;
  back = onCleanup(@() cd(here)); %#ok<NASGU>
  cd(dir);
  got = drovak_plot_states(h(:, :, 1));   % one slice, default name
  expect(strcmp(got, fullfile(pwd, 'drovak_states.png')), ...
              'returned %s for the default name', got);
  check_png(got);
  cd(here);

  cases = {
    {'file', 3}
    {'file', ''}
    {'title', 7}
    {'colour', 'red'}
    {'file'}
  };
  for c = 1:numel(cases)
    expect_error(@() drovak_plot_states(h, cases{c}{:}), 'drovak:plot:option', ...
                 sprintf('plot option case %d', c));
  end
end

function check_table()
% Rows slot by slot, each slot's periods 1..T+1; every field's values bit
% for bit; int64 exactly where every value of a field is an exact whole
% number other than -0.0.
  [fields, f] = drovak_fields();
  h = drovak_simulate(drovak_example_model('N', 7, 'T', 3, 'seed', 3));
  t = drovak_table(h);
  expect(isstruct(t) == (exist('OCTAVE_VERSION', 'builtin') ~= 0), 'the kind');
  names = {fields.name};
  names = names(~strcmp(names, 'period'));
  expect(isequal(fieldnames(t)', [{'slot'}, names(1), {'period'}, names(2:end)]), ...
         'variables %s', strjoin(fieldnames(t)', ' '));
  expect(isequal(t.slot, int64(kron((1:7)', ones(4, 1)))) && ...
         isequal(t.period, int64(repmat((1:4)', 7, 1))), 'slots and periods');
  for k = 1:numel(names)
    x = reshape(permute(h(:, f.(names{k}), :), [3 1 2]), [], 1);
    want = 'int64';
    if strcmp(names{k}, 'track_value')
      want = 'double';
    end
    expect(strcmp(class(t.(names{k})), want), '%s is %s', names{k}, ...
           class(t.(names{k})));
    expect(same_bits(double(t.(names{k})), x), '%s differs', names{k});
  end

  % -0.0, NaN or a fraction keep a field double; a period field that is not
  % the engine's stays as period_field.
  odd = h;
  odd(2, f.agent_id, 1) = -0;
  odd(3, f.site, 2) = NaN;
  odd(1, f.period, 4) = 5;
  t = drovak_table(odd);
  expect(strcmp(class(t.agent_id), 'double') && strcmp(class(t.site), 'double') ...
         && strcmp(class(t.state), 'int64'), 'classes of the odd history');
  expect(same_bits(t.agent_id(5), -0) && isnan(t.site(10)), 'odd values');
  expect(isfield(t, 'period_field') && t.period_field(4) == 5, 'period_field');
  t = drovak_table(zeros(0, 10, 3));
  expect(isempty(t.slot) && isempty(t.state), 'no slots');
  expect_error(@() drovak_table(ones(3, 9)), 'drovak:table:history', ...
               'a history of 9 fields');
  expect_error(@() drovak_table('text'), 'drovak:table:history', 'text');
end

function check_png(file)
  fid = fopen(file, 'r');
  expect(fid >= 0, 'no plot at %s', file);
  head = fread(fid, 8, '*uint8')';
  fclose(fid);
  expect(isequal(head, uint8([137 80 78 71 13 10 26 10])), ...
              '%s is not a PNG', file);
end

function confirm_recursive_rmdir_off(dir)
  old = confirm_recursive_rmdir(false);
  rmdir(dir, 's');
  confirm_recursive_rmdir(old);
end

% --- Helpers --------------------------------------------------------------------

function x = with_element(x, k, v)
% x as double with element k set to v.
  x = double(x);
  x(k) = v;
end
