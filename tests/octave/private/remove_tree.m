function remove_tree(root)
%REMOVE_TREE Removes the folder ROOT and all it holds, without asking; a
%   missing folder is left alone.
  old = confirm_recursive_rmdir(false);
  if exist(root, 'dir')
    rmdir(root, 's');
  end
  confirm_recursive_rmdir(old);
end
