function build_check()
%BUILD_CHECK drovak_build, run by a fresh Octave, against the CMake build.
%   A new octave-cli (DROVAK_OCTAVE_CLI, no startup files) with only the
%   project's matlab/ on its path, added as a relative folder from the
%   project's folder, runs drovak_build into a temporary folder; it must
%   print no warning (the build changes folder, which must not lose a
%   relative folder of the path). Its .oct and .mex entries must then give what the CMake build's
%   (DROVAK_OCT_DIR, DROVAK_MEX_DIR) give, bit for bit, on random models,
%   on seeded calls and on the draws, and refuse the same calls with the
%   same errors; the .m files beside them, generated tables included, must
%   be the CMake build's byte for byte.

  source_dir = getenv('DROVAK_SOURCE_DIR');
  octave = getenv('DROVAK_OCTAVE_CLI');
  expect(exist(fullfile(source_dir, 'matlab', 'drovak_build.m'), 'file') == 2, ...
         'no matlab/drovak_build.m in "%s"', source_dir);
  root = tempname();
  mkdir(root);
  remove_root = onCleanup(@() remove_tree(root));
  out = fullfile(root, 'drovak modules');   % a space in the name

  % The folder travels in the environment: the code holds no path.
  old_out = getenv('DROVAK_BUILD_OUT');
  restore_out = onCleanup(@() setenv('DROVAK_BUILD_OUT', old_out));
  setenv('DROVAK_BUILD_OUT', out);
  code = ['cd(getenv(''DROVAK_SOURCE_DIR'')); addpath(''matlab''); ' ...
          'try, drovak_build(''out'', getenv(''DROVAK_BUILD_OUT'')); ' ...
          'catch err, fprintf(2, ''%s\n'', err.message); exit(1); end; ' ...
          'if exist(''drovak_build'', ''file'') ~= 2, exit(2); end; exit(0)'];
  started = tic();
  [status, text] = system([shell_word(octave), ...
                           ' --no-gui --norc --no-history --eval ', ...
                           shell_word(code), ' 2>&1']);
  fprintf('%s', text);
  fprintf('build_check: drovak_build took %.1f s\n', toc(started));
  expect(status == 0, 'drovak_build failed (%d)', status);
  expect(~isempty(strfind(text, out)), 'drovak_build did not print its folder');
  warned = regexp(text, '[^\n]*warning[^\n]*', 'match', 'ignorecase');
  expect(isempty(warned), ['drovak_build, matlab/ added as a relative ' ...
                           'folder: %d lines of warnings, the first: %s'], ...
         numel(warned), strjoin(warned(1:min(1, end)), ''));

  % The models, made once: gw_random_model's randn is not seeded.
  addpath(getenv('DROVAK_OCT_DIR'));
  inputs = struct('values', {{}});
  sizes = {[200 6 3 4 2], [37 9 2 8 4], [1 1 1 1 1], [0 3 2 2 2], [3000 12 4 2 2]};
  for k = 1:numel(sizes)
    z = sizes{k};
    inputs.values{k} = gw_random_model(z(1), z(2), z(3), z(4), z(5), 40 + k);
  end
  values = gw_random_model(2000, 8, 3, 4, 2, 9);
  args = drovak_arguments();
  inputs.model = cell2struct(values(:), {args.name}, 1);
  inputs.seeded = drovak_example_model('N', 500, 'T', 7, 'L', 3, 'S', 4, ...
                                       'G', 2, 'seed', 5, 'draws', false);
  rmpath(getenv('DROVAK_OCT_DIR'));

  pairs = {
    'oct', out,                    getenv('DROVAK_OCT_DIR')
    'mex', fullfile(out, 'mex'),   getenv('DROVAK_MEX_DIR')
  };
  for p = 1:size(pairs, 1)
    [ext, built, cmake] = pairs{p, :};
    check_same_face(built, cmake);
    want = results(cmake, ext, inputs);
    got = results(built, ext, inputs);
    expect(numel(got) == numel(want), '%s: %d results, CMake''s %d', ext, ...
           numel(got), numel(want));
    for k = 1:numel(want)
      expect(strcmp(got{k}{1}, want{k}{1}), '%s: result %d is %s, CMake''s %s', ...
             ext, k, got{k}{1}, want{k}{1});
      expect(same_result(got{k}{2}, want{k}{2}), ...
             '%s: %s differs from the CMake build''s', ext, want{k}{1});
    end
  end
end

function r = results(dir_name, ext, inputs)
% What the modules of DIR_NAME (and the .m files beside them) give, as
% {what, value} pairs.
  addpath(dir_name);
  leave = onCleanup(@() leave_dir(dir_name));
  clear_modules();
  for name = {'drovak_mex', 'drovak_mex_seeded', 'drovak_draws_mex', ...
              'drovak_tabulate_mex', 'drovak_tabulate_mex_seeded', ...
              'drovak_select_mex', 'drovak_select_mex_seeded', ...
              'drovak_model_mex', ...
              'drovak_simulate', 'drovak_arguments'}
    where = which(name{1});
    expect(strncmp(where, dir_name, numel(dir_name)), '%s comes from %s, not %s', ...
           name{1}, where, dir_name);
  end
  [~, ~, e] = fileparts(which('drovak_mex'));
  expect(strcmp(e, ['.', ext]), 'drovak_mex is %s', which('drovak_mex'));

  r = {};
  for k = 1:numel(inputs.values)
    v = inputs.values{k};
    r{end + 1} = {sprintf('drovak_mex, model %d (N = %d)', k, size(v{1}, 1)), ...
                  drovak_mex(v{:})}; %#ok<AGROW>
  end
  r{end + 1} = {'drovak_simulate, 4 threads', ...
                drovak_simulate(inputs.model, 'threads', 4)};
  r{end + 1} = {'a seeded call', drovak_simulate(inputs.seeded, 'seed', 11, ...
                                                 'stream', 2, 'threads', 3)};
  r{end + 1} = {'drovak_draws', struct2cell(drovak_draws(9, 50, 6, 'stream', 4))};
  tables = struct('moves', {{'period', 'state', 'next_state'}}, ...
                  'value', struct('keys', {{'group'}}, 'sum', 'track_value'));
  r{end + 1} = {'drovak_tabulate', struct2cell(drovak_tabulate(inputs.model, tables))};
  r{end + 1} = {'a seeded drovak_tabulate', ...
                struct2cell(drovak_tabulate(inputs.seeded, tables, 'seed', 11))};
  values = inputs.values{1};
  refusals = {@() drovak_mex(1), @() drovak_mex(values{1:46}, 'x'), ...
              @() drovak_draws_mex(1, 0, [1 2], [0 2]), ...
              @() drovak_tabulate_mex(values{:}, struct('a', {{'stat'}}))};
  for k = 1:numel(refusals)
    [id, message] = error_of(refusals{k});
    r{end + 1} = {sprintf('refusal %d', k), {id, message}}; %#ok<AGROW>
  end
end

function yes = same_result(a, b)
  if iscell(a)
    yes = iscell(b) && numel(a) == numel(b);
    for k = 1:numel(a)
      yes = yes && same_result(a{k}, b{k});
    end
  elseif ischar(a)
    yes = ischar(b) && strcmp(a, b);
  else
    yes = same_bits(a, b);
  end
end

function check_same_face(built, cmake)
% Every .m file of the CMake build's folder, byte for byte, and no other.
  for sub = {'', 'private'}
    want = dir(fullfile(cmake, sub{1}, '*.m'));
    got = dir(fullfile(built, sub{1}, '*.m'));
    expect(isequal(sort({got.name}), sort({want.name})), ...
           '.m files in %s: %s; CMake''s: %s', fullfile(built, sub{1}), ...
           strjoin(sort({got.name}), ' '), strjoin(sort({want.name}), ' '));
    for k = 1:numel(want)
      a = fileread(fullfile(cmake, sub{1}, want(k).name));
      b = fileread(fullfile(built, sub{1}, want(k).name));
      expect(strcmp(a, b), '%s differs from the CMake build''s', ...
             fullfile(built, sub{1}, want(k).name));
    end
  end
end

function leave_dir(dir_name)
  rmpath(dir_name);
  clear_modules();
end

function clear_modules()
% Unloads the modules and forgets the .m files of the folder just left.
  clear('-f', 'drovak_mex', 'drovak_mex_seeded', 'drovak_draws_mex', ...
        'drovak_tabulate_mex', 'drovak_tabulate_mex_seeded', ...
        'drovak_select_mex', 'drovak_select_mex_seeded', 'drovak_model_mex');
  clear('functions');
end

function q = shell_word(text)
  q = ['''', strrep(text, '''', '''\'''''), ''''];
end
