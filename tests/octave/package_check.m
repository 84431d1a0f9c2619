function package_check()
%PACKAGE_CHECK pkg install, load, use and uninstall of the drovak package.
%   The package (DROVAK_PACKAGE) is installed under a temporary prefix with
%   temporary local and global package lists, so no installation outside
%   it is touched. Once loaded, drovak_mex must be the package's .oct and
%   give the history of the build's own module (DROVAK_MODULE_DIR) bit for
%   bit; pkg describe must show its dependency and its functions, and pkg
%   test must run the tests of its functions (%!test blocks) and pass
%   them all; after pkg uninstall nothing of it may remain.

  tarball = getenv('DROVAK_PACKAGE');
  build_dir = getenv('DROVAK_MODULE_DIR');
  expect(exist(tarball, 'file') == 2, 'no package at "%s"', tarball);
  root = tempname();
  mkdir(root);
  remove_root = onCleanup(@() remove_tree(root));
  pkg('prefix', fullfile(root, 'share'), fullfile(root, 'arch'));
  pkg('local_list', fullfile(root, 'local_list'));
  pkg('global_list', fullfile(root, 'global_list'));

  pkg('install', tarball);
  list = pkg('list');
  expect(numel(list) == 1 && strcmp(list{1}.name, 'drovak'), ...
         'pkg list after install: %d packages', numel(list));
  [~, base] = fileparts(tarball);
  expect(strcmp(['drovak-', list{1}.version, '.tar'], base), ...
         'version %s, package file %s', list{1}.version, base);

  pkg('load', 'drovak');
  for name = {'drovak_mex', 'drovak_mex_seeded', 'drovak_draws_mex', ...
              'drovak_tabulate_mex', 'drovak_tabulate_mex_seeded', ...
              'drovak_select_mex', 'drovak_select_mex_seeded', ...
              'drovak_model_mex', ...
              'drovak_tabulate', 'drovak_simulate', 'drovak_draws', 'drovak_arguments', ...
              'drovak_states', 'drovak_example_model'}
    where = which(name{1});
    expect(strncmp(where, root, numel(root)), '%s comes from %s', name{1}, where);
  end
  [~, ~, ext] = fileparts(which('drovak_mex'));
  expect(strcmp(ext, '.oct'), 'the package''s module is %s', which('drovak_mex'));
  model = drovak_example_model('N', 300, 'T', 6, 'L', 3, 'S', 4, 'G', 2, 'seed', 5);
  h = drovak_simulate(model, 'threads', 2);
  s = drovak_summary(h);
  seeded = drovak_example_model('N', 300, 'T', 6, 'L', 3, 'S', 4, 'G', 2, ...
                                'seed', 5, 'draws', false);
  expect(isequal(size(drovak_simulate(seeded, 'seed', 1)), size(h)), ...
         'a seeded run');
  expect(isequal(size(s.states), [numel(drovak_states()), 7]), 'summary of the run');
  t = drovak_tabulate(model, struct('shares', {{'period', 'state'}}), 'threads', 2);
  expect(isequal(size(t.shares), [6 6]) && all(sum(t.shares, 2) == 300), ...
         'tables of the run');

  % pkg describe reads DESCRIPTION and INDEX.
  text = evalc('pkg(''describe'', ''-verbose'', ''drovak'')');
  fprintf('%s', text);
  expect(~isempty(strfind(text, sprintf('Depends on:\n\toctave >= 7.0'))), ...
         'pkg describe names no dependency on Octave 7');
  for name = {'drovak_simulate', 'drovak_example_model', 'drovak_mex', ...
              'drovak_tabulate'}
    expect(~isempty(strfind(text, sprintf('\t%s\n', name{1}))), ...
           'pkg describe: the package does not provide %s', name{1});
  end

  % The %!test blocks: each of these files has some and passes them all,
  % and pkg test, which runs those of every file, finds no failure. It
  % writes its log into the current folder.
  for name = {'drovak_simulate', 'drovak_draws', 'drovak_example_model', ...
              'drovak_tabulate'}
    [passed, total] = test(name{1}, 'quiet');
    expect(total > 0 && passed == total, '%s: %d of %d tests pass', ...
           name{1}, passed, total);
  end
  here = pwd();
  back = onCleanup(@() cd(here));
  cd(root);
  text = evalc('pkg(''test'', ''drovak'')');
  clear back;
  fprintf('%s', text);
  passed = regexp(text, 'PASS\s+(\d+)', 'tokens', 'once');
  failed = regexp(text, 'FAIL\s+(\d+)', 'tokens', 'once');
  expect(~isempty(passed) && ~isempty(failed) && str2double(passed{1}) > 0 ...
         && str2double(failed{1}) == 0, 'pkg test drovak:\n%s', text);
  pkg('unload', 'drovak');

  addpath(build_dir);
  clear -f drovak_mex;
  expect(strncmp(which('drovak_mex'), build_dir, numel(build_dir)), ...
         'the build''s module is not found after unload: %s', which('drovak_mex'));
  want = drovak_simulate(model, 'threads', 2);
  rmpath(build_dir);
  clear -f drovak_mex;
  expect(same_bits(h, want), 'the package''s history differs from the build''s');

  pkg('uninstall', 'drovak');
  expect(isempty(pkg('list')), 'pkg list after uninstall is not empty');
  for d = {fullfile(root, 'share'), fullfile(root, 'arch')}
    left = dir(fullfile(d{1}, 'drovak*'));
    expect(isempty(left), 'pkg uninstall left %s in %s', ...
           strjoin({left.name}, ', '), d{1});
  end
end
