// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

/// Forwards calls, one or a batch: the transaction analyzer's fixture for calls nested in
/// (address, uint256, bytes) parameters.
contract Executor {
    struct Order {
        address maker;
        uint256 amount;
    }

    event Executed(address indexed target, uint256 value, bytes data);
    event Placed(address indexed maker, uint256 amount, uint256[] ids);

    function execute(address target, uint256 value, bytes calldata data) external payable {
        (bool ok, ) = target.call{value: value}(data);
        require(ok, "call failed");
        emit Executed(target, value, data);
    }

    function executeBatch(address[] calldata targets, uint256[] calldata values, bytes[] calldata datas)
        external
        payable
    {
        for (uint256 i = 0; i < targets.length; i++) {
            (bool ok, ) = targets[i].call{value: values[i]}(datas[i]);
            require(ok, "call failed");
        }
    }

    function place(Order calldata order, uint256[][] calldata ids, bool flag, bytes32 tag, string calldata note)
        external
    {
        emit Placed(order.maker, order.amount, ids.length > 0 ? ids[0] : new uint256[](0));
        flag;
        tag;
        note;
    }

    function fail() external pure {
        revert("nope");
    }
}
