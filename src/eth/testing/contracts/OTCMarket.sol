// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {IERC20} from "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import {SafeERC20} from "@openzeppelin/contracts/token/ERC20/utils/SafeERC20.sol";
import {ReentrancyGuard} from "@openzeppelin/contracts/utils/ReentrancyGuard.sol";

/// An order book that sells the token for the stablecoin.
///
/// - `createOrder(amount, price)` escrows `amount` tokens of the seller in the market;
///   `price` is what the whole amount costs, in stablecoin base units. Order ids count
///   from 1.
/// - `buyOrder` buys everything that remains; `buyOrderPartial` buys part of it. Either
///   way the buyer pays the proportional price, price * amount bought / amount offered
///   (rounded down), so an untouched order costs exactly its price.
/// - The fee, FEE_BPS basis points of what the buyer pays, goes to the fee recipient; the
///   seller receives the rest. The buyer receives the tokens.
/// - `cancelOrder` (seller only) returns what remains in escrow.
contract OTCMarket is ReentrancyGuard {
    using SafeERC20 for IERC20;

    struct Order {
        uint256 id;
        address seller;
        uint256 tokenAmount;
        uint256 priceInUSDT;
        uint256 remainingAmount;
        bool isActive;
    }

    uint256 public constant FEE_BPS = 100;

    IERC20 public immutable tokenVoDA;
    IERC20 public immutable usdt;
    address public immutable feeRecipient;

    mapping(uint256 => Order) public orders;
    uint256 private orderCount;

    event OrderCreated(uint256 indexed orderId, address indexed seller, uint256 amount, uint256 price);
    event OrderFulfilled(uint256 indexed orderId, address indexed buyer, address indexed seller, uint256 amount, uint256 price);
    event OrderPartiallyFilled(
        uint256 indexed orderId,
        address indexed buyer,
        address indexed seller,
        uint256 amountFilled,
        uint256 remainingAmount,
        uint256 pricePaid
    );
    event OrderCancelled(uint256 indexed orderId, address indexed seller);

    constructor(address _tokenVoDA, address _usdt, address _feeRecipient) {
        tokenVoDA = IERC20(_tokenVoDA);
        usdt = IERC20(_usdt);
        feeRecipient = _feeRecipient;
    }

    function createOrder(uint256 _amount, uint256 _priceInUSDT) external nonReentrant {
        require(_amount > 0, "amount is zero");
        require(_priceInUSDT > 0, "price is zero");
        uint256 id = ++orderCount;
        orders[id] = Order(id, msg.sender, _amount, _priceInUSDT, _amount, true);
        tokenVoDA.safeTransferFrom(msg.sender, address(this), _amount);
        emit OrderCreated(id, msg.sender, _amount, _priceInUSDT);
    }

    function buyOrder(uint256 _orderId) external nonReentrant {
        Order storage order = _active(_orderId);
        uint256 amount = order.remainingAmount;
        uint256 price = _settle(order, amount);
        emit OrderFulfilled(_orderId, msg.sender, order.seller, amount, price);
    }

    function buyOrderPartial(uint256 _orderId, uint256 _amount) external nonReentrant {
        Order storage order = _active(_orderId);
        require(_amount > 0 && _amount <= order.remainingAmount, "invalid amount");
        uint256 price = _settle(order, _amount);
        emit OrderPartiallyFilled(_orderId, msg.sender, order.seller, _amount, order.remainingAmount, price);
    }

    function cancelOrder(uint256 _orderId) external nonReentrant {
        Order storage order = _active(_orderId);
        require(order.seller == msg.sender, "not the seller");
        uint256 rest = order.remainingAmount;
        order.remainingAmount = 0;
        order.isActive = false;
        tokenVoDA.safeTransfer(msg.sender, rest);
        emit OrderCancelled(_orderId, msg.sender);
    }

    function getOrder(uint256 _orderId)
        external
        view
        returns (
            uint256 id,
            address seller,
            uint256 tokenAmount,
            uint256 priceInUSDT,
            uint256 remainingAmount,
            bool isActive
        )
    {
        require(_orderId > 0 && _orderId <= orderCount, "order does not exist");
        Order storage o = orders[_orderId];
        return (o.id, o.seller, o.tokenAmount, o.priceInUSDT, o.remainingAmount, o.isActive);
    }

    function getOrdersCount() external view returns (uint256) {
        return orderCount;
    }

    function getOrders(uint256[] calldata _orderIds) external view returns (Order[] memory) {
        Order[] memory out = new Order[](_orderIds.length);
        for (uint256 i = 0; i < _orderIds.length; i++) {
            out[i] = orders[_orderIds[i]];
        }
        return out;
    }

    /// One page of the active orders, oldest first.
    function getActiveOrders(uint256 _offset, uint256 _limit) external view returns (Order[] memory) {
        return _page(address(0), true, _offset, _limit);
    }

    /// One page of the seller's orders, active or not, oldest first.
    function getOrdersBySeller(address _seller, uint256 _offset, uint256 _limit) external view returns (Order[] memory) {
        return _page(_seller, false, _offset, _limit);
    }

    function _page(address seller, bool activeOnly, uint256 offset, uint256 limit) private view returns (Order[] memory out) {
        out = new Order[](limit);
        uint256 skipped = 0;
        uint256 taken = 0;
        for (uint256 id = 1; id <= orderCount && taken < limit; id++) {
            Order storage o = orders[id];
            if (activeOnly ? !o.isActive : o.seller != seller) continue;
            if (skipped < offset) {
                skipped++;
                continue;
            }
            out[taken++] = o;
        }
        assembly {
            mstore(out, taken)
        }
    }

    function _active(uint256 id) private view returns (Order storage order) {
        order = orders[id];
        require(order.isActive, "order is not active");
    }

    function _settle(Order storage order, uint256 amount) private returns (uint256 price) {
        price = (order.priceInUSDT * amount) / order.tokenAmount;
        uint256 fee = (price * FEE_BPS) / 10_000;
        order.remainingAmount -= amount;
        if (order.remainingAmount == 0) order.isActive = false;
        if (fee > 0) usdt.safeTransferFrom(msg.sender, feeRecipient, fee);
        usdt.safeTransferFrom(msg.sender, order.seller, price - fee);
        tokenVoDA.safeTransfer(msg.sender, amount);
    }
}
